#include "cairn/app.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <limits>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "base/elapsed.hpp"
#include "base/text.hpp"
#include "cairn/body.hpp"
#include "cairn/messages.hpp"
#include "cairn/pages.hpp"
#include "cairn/served.hpp"
#include "http/answers.hpp"
#include "http/stop_signals.hpp"
#include "static/mounts.hpp"
#include "web/multipart.hpp"
#include "web/path.hpp"

namespace cairn {

struct App::Route {
  std::string pattern;
  ControllerFactory controller;
  std::string action;  // empty: the action named like the method
  HandlerFunc handler;
  int metricsRoute = admin::RequestMetrics::kUnmatched;
};

namespace {

using messages::kTextHtml;
using messages::kTextPlain;

// Looked for in every static directory, whatever its prefix.
constexpr std::string_view kFilesInEveryStaticDir[] = {"/favicon.ico", "/robots.txt"};

size_t methodIndex(std::string_view method) {
  for (size_t i = 0; i < kKnownMethods.size(); ++i) {
    if (kKnownMethods[i] == method) {
      return i;
    }
  }
  return kKnownMethods.size();
}

// "the request GET /p failed: <message>"
std::string failureLine(const http::Request& req, std::string_view message) {
  return std::string(messages::kRequestFailed) + req.method + " " + std::string(req.Path()) +
         " failed: " + std::string(message);
}

// "GET" -> "Get": the action a method picks when the route names none.
std::string actionForMethod(std::string_view method) {
  std::string out(method);
  for (size_t i = 1; i < out.size(); ++i) {
    out[i] = base::ToLowerAscii(out[i]);
  }
  return out;
}

}  // namespace

App::App(Config config, Logger logger)
    : config_(std::move(config)),
      logger_(std::move(logger)),
      trees_(kKnownMethods.size()),
      viewLoader_(DefaultViewLoader()) {}

App::~App() = default;

void App::Add(const RouteSpec& spec) {
  const size_t index = routes_.size();
  routes_.push_back(Route{spec.pattern, spec.controller, spec.action, spec.handler});
  auto addTo = [&](size_t tree) {
    auto added = trees_[tree].Add(spec.pattern, index);
    if (!added) {
      errors_.push_back(added.error().message);
    }
  };
  if (spec.methods.empty()) {
    for (size_t i = 0; i < trees_.size(); ++i) {
      addTo(i);
    }
    return;
  }
  for (const std::string& m : spec.methods) {
    const size_t i = methodIndex(m);
    if (i == kKnownMethods.size()) {
      errors_.push_back("route \"" + spec.pattern + "\": unknown method \"" + m + "\"");
      continue;
    }
    addTo(i);
  }
}

void App::Router(std::string_view pattern, const ControllerFactory& factory,
                 std::string_view mappings) {
  auto routes = RoutesFromMappings(pattern, factory, mappings);
  if (!routes) {
    errors_.push_back(routes.error().message);
    return;
  }
  for (const RouteSpec& r : *routes) {
    Add(r);
  }
}

void App::AddNamespace(const Namespace& ns) {
  errors_.insert(errors_.end(), ns.Errors().begin(), ns.Errors().end());
  for (const RouteSpec& r : ns.Routes()) {
    Add(r);
  }
}

void App::Handle(std::string_view method, std::string_view pattern, HandlerFunc handler) {
  Namespace ns("");
  ns.Handle(method, pattern, std::move(handler));
  AddNamespace(ns);
}

void App::SetStaticPath(std::string_view prefix, std::string_view directory) {
  std::string p(prefix);
  if (p.empty() || p.front() != '/') {
    p.insert(0, "/");
  }
  while (p.size() > 1 && p.back() == '/') {
    p.pop_back();
  }
  DelStaticPath(p);
  config_.staticDirs.push_back({p, std::string(directory)});
}

void App::DelStaticPath(std::string_view prefix) {
  auto& dirs = config_.staticDirs;
  dirs.erase(std::remove_if(dirs.begin(), dirs.end(),
                            [&](const StaticMapping& m) { return m.prefix == prefix; }),
             dirs.end());
}

base::Status App::Check() const {
  if (errors_.empty()) {
    return {};
  }
  std::string all;
  for (const std::string& e : errors_) {
    all += (all.empty() ? "" : "; ") + e;
  }
  return base::Error{all};
}

base::Status App::LoadViews() {
  auto loaded = viewLoader_(config_.viewsPath);
  if (!loaded) {
    return loaded.error();
  }
  views_ = std::move(*loaded);
  return {};
}

std::shared_ptr<const ViewSet> App::views() const {
  return views_;
}

base::Result<std::string> App::RenderView(const std::string& name, const DataMap& data) const {
  std::shared_ptr<const ViewSet> set = views_;
  if (config_.Dev() || !set) {
    // Read again on every render, so edited templates show at once.
    auto loaded = viewLoader_(config_.viewsPath);
    if (!loaded) {
      return loaded.error();
    }
    set = std::move(*loaded);
  }
  if (!set->Has(name)) {
    return base::Error{MissingTemplateMessage(name)};
  }
  return set->Render(name, data);
}

http::Handler App::Handler() const {
  return [this](http::Request& req, http::ResponseWriter& w) { ServeHTTP(req, w); };
}

bool App::serveStatic(Context& ctx) const {
  const staticfiles::MountOptions options{.listDirectories = config_.directoryIndex,
                                          .everywhere = kFilesInEveryStaticDir,
                                          .openFiles = &openFiles_};
  const auto result =
      staticfiles::ServeFromMounts(ctx.Request(), ctx.Response(), config_.staticDirs, options);
  using Kind = staticfiles::MountResult::Kind;
  switch (result.kind) {
    case Kind::kPassed:
      return false;
    case Kind::kServed:
      return true;
    case Kind::kNotFound:
      if (config_.Dev()) {
        logger_.Warn(std::string(messages::kStaticMissing) + result.file.string() + " " +
                     result.why);
      }
      ctx.Answer(404, kTextPlain, messages::kStaticNotFound);
      return true;
    case Kind::kForbidden:
      ctx.Answer(403, kTextHtml, ForbiddenPage());
      return true;
  }
  return true;
}

void App::guarded(detail::Served& served, const std::function<void()>& step) const {
  try {
    step();
  } catch (const std::exception& e) {
    failed(served, e.what());
  } catch (...) {
    failed(served, messages::kUnknownFailure);
  }
}

void App::recover(Context& ctx, std::string_view message) const {
  auto& req = ctx.Request();
  logger_.Error(failureLine(req, message));
  auto& w = ctx.Response();
  // Whatever the action had started (status, headers, body, a file part) is
  // dropped; the framework's own Server header stays.
  const std::string server(w.Header().Get("Server"));
  if (config_.Dev()) {
    w.Reset();
    ctx.Answer(500, kTextHtml, FailurePage(message, req.method, req.target, ctx.Pattern()));
  } else {
    http::AnswerInternalError(w);
  }
  if (!server.empty()) {
    w.Header().Set("Server", server);
  }
}

void App::runRoute(detail::Served& served, const Route& route) const {
  Context& ctx = served.ctx;
  if (route.handler) {
    route.handler(ctx);
    return;
  }
  served.controller = route.controller();
  Controller& c = *served.controller;
  c.Init(ctx);
  c.Prepare();
  const std::string action = route.action.empty() ? actionForMethod(ctx.Method()) : route.action;
  if (route.action.empty() && (ctx.Method() == "TRACE" || ctx.Method() == "CONNECT")) {
    // Controllers have no actions for these: answered like any action left out.
    ctx.Answer(405, kTextPlain, messages::kMethodNotAllowed);
  } else if (!c.CallAction(action)) {
    throw std::runtime_error(std::string(messages::kNoSuchAction) + "\"" + action + "\"");
  }
  if (served.later) {
    return;  // the action ends with its later step
  }
  endAction(c, ctx);
}

void App::endAction(Controller& c, Context& ctx) const {
  c.Finish();
  auto& w = ctx.Response();
  if (!w.HeaderWritten() && w.Body().empty() && !c.TplName.empty()) {
    c.Render();
  }
}

void App::logRequest(const Context& ctx, bool matched, std::chrono::nanoseconds elapsed) const {
  logLine(ctx.Request(), ctx.Response().Status(), matched, ctx.Pattern(), elapsed);
}

void App::logLine(const http::Request& req, int status, bool matched, std::string_view pattern,
                  std::chrono::nanoseconds elapsed) const {
  if (!config_.Dev()) {
    return;
  }
  std::string line = "| " + req.remoteAddress + " | " + std::to_string(status) + " | " +
                     base::ElapsedText(elapsed) + " | " + (matched ? "match" : "notmatch") + " | " +
                     req.method + " " + std::string(req.Path());
  if (matched) {
    line += " r:";
    line += pattern;
  }
  logger_.Debug(line);
}

std::optional<std::string> App::routeOf(const http::Request& req) const {
  const size_t method = methodIndex(req.method);
  if (method == kKnownMethods.size()) {
    return std::nullopt;
  }
  std::vector<std::string> segments;
  for (std::string_view s : SplitPath(req.Path())) {
    auto decoded = web::PathUnescape(s);
    if (!decoded) {
      return std::nullopt;
    }
    segments.push_back(std::move(*decoded));
  }
  Params params;
  const auto route = trees_[method].Match(segments, params);
  return route ? std::optional<std::string>(routes_[*route].pattern) : std::nullopt;
}

namespace {

// What App::Begin leaves for ServeHTTP.
struct BegunAtHead {
  std::chrono::steady_clock::time_point start;
  bool served = false;  // the request reached ServeHTTP: its own line follows
};

bool isMultipartBody(const http::Request& req) {
  return web::FormDataBoundary(req.headers.Get("Content-Type")).has_value();
}

}  // namespace

http::BodyLimits App::Begin(http::Request& req, http::ResponseWriter& w,
                            http::BodyLimits limits) const {
  auto begun = std::make_shared<BegunAtHead>(BegunAtHead{std::chrono::steady_clock::now()});
  req.begun = begun;
  if (config_.Dev()) {
    // Only an answer the server gave to the body is logged here; every
    // other request logs its line as it ends.
    w.OnComplete([this, &req, &w, begun] {
      if (begun->served) {
        return;
      }
      const auto pattern = routeOf(req);
      logLine(req, w.Status(), pattern.has_value(), pattern.value_or(std::string()),
              std::chrono::steady_clock::now() - begun->start);
    });
  }
  const bool copied = KnownMethod(req.method) && req.method != "GET" && req.method != "HEAD" &&
                      config_.copyRequestBody && !isMultipartBody(req);
  if (copied) {
    limits.maxBytes = std::min<uint64_t>(limits.maxBytes, config_.maxCopyBodyBytes);
  }
  limits.memoryBytes = static_cast<size_t>(
      std::min<uint64_t>(config_.maxMemory, std::numeric_limits<size_t>::max()));
  return limits;
}

void App::ServeHTTP(http::Request& req, http::ResponseWriter& w) const {
  auto served = std::make_shared<detail::Served>(req, w, *this);
  served->start = std::chrono::steady_clock::now();
  if (auto* begun = std::any_cast<std::shared_ptr<BegunAtHead>>(&req.begun)) {
    (*begun)->served = true;
    served->start = (*begun)->start;  // the upload's time counts
  }
  served->ctx.served_ = served;
  const std::lock_guard lock(served->mutex);
  serve(*served);
  if (metrics_ != nullptr) {
    count(served, w);
  }
}

void App::count(const std::shared_ptr<detail::Served>& served, http::ResponseWriter& w) const {
  // A deferred answer's status is final only once it is complete; what the
  // step looks at stays until it has run.
  auto record = [metrics = metrics_, served] {
    const Context& ctx = served->ctx;
    metrics->Record(served->metricsRoute, ctx.Request().method, ctx.Response().Status(),
                    std::chrono::steady_clock::now() - served->start);
  };
  w.WhenComplete(std::move(record));
}

void App::SetAdmin(admin::Admin& admin) {
  admin_ = &admin;
  metrics_ = &admin.metrics().Requests();
}

void App::serve(detail::Served& served) const {
  const auto start = served.start;
  Context& ctx = served.ctx;
  http::Request& req = ctx.Request();
  http::ResponseWriter& w = ctx.Response();
  ctx.method_ = req.method;
  if (config_.Dev() && config_.serverHeader) {
    w.Header().Set("Server", std::string("cairn/") + kVersion);
  }
  try {
    const Prepared prepared = prepare(ctx);
    if (prepared == Prepared::kLogged) {
      return;
    }
    if (prepared == Prepared::kRoute) {
      routeAndRun(served);
    }
  } catch (const std::exception& e) {
    failed(served, e.what());
  } catch (...) {
    failed(served, messages::kUnknownFailure);
  }
  if (!served.later) {
    // Matched also when the route's action failed.
    logRequest(ctx, served.matched, std::chrono::steady_clock::now() - start);
  }
}

App::Prepared App::prepare(Context& ctx) const {
  http::Request& req = ctx.Request();
  if (!KnownMethod(req.method)) {
    ctx.Answer(405, kTextPlain, messages::kMethodNotAllowed);
    return Prepared::kAnswered;
  }
  const bool getOrHead = req.method == "GET" || req.method == "HEAD";
  if (getOrHead && serveStatic(ctx)) {
    return Prepared::kLogged;
  }
  (void)web::ParseQuery(req.Query(), ctx.form_);  // bad pairs are left out
  if (!getOrHead && !ReadRequestBody(ctx, config_)) {
    return Prepared::kAnswered;
  }
  if (req.method == "POST") {
    const std::string& override = ctx.form_.Get("_method");
    if (override == "PUT" || override == "DELETE") {
      ctx.method_ = override;
    }
  }
  return Prepared::kRoute;
}

void App::routeAndRun(detail::Served& served) const {
  Context& ctx = served.ctx;
  std::vector<std::string> segments;
  for (std::string_view s : SplitPath(ctx.Request().Path())) {
    auto decoded = web::PathUnescape(s);
    if (!decoded) {
      ctx.Answer(400, kTextPlain, messages::kBadRequest);
      return;
    }
    segments.push_back(std::move(*decoded));
  }
  const std::optional<size_t> route = trees_[methodIndex(ctx.method_)].Match(segments, ctx.params_);
  if (!route) {
    ctx.Answer(404, kTextHtml, NotFoundPage());
    return;
  }
  served.matched = true;
  served.metricsRoute = routes_[*route].metricsRoute;
  ctx.pattern_ = routes_[*route].pattern;
  runRoute(served, routes_[*route]);
}

void App::failed(detail::Served& served, std::string_view message) const {
  if (served.finished) {
    // The answer has gone out already: only the failure is logged.
    const auto& req = served.ctx.Request();
    logger_.Error(failureLine(req, message));
    return;
  }
  recover(served.ctx, message);
  if (served.later) {
    // The action failed after deferring: its later step will find the
    // answer sent.
    served.finished = true;
    served.later->Done();
  }
}

base::Status App::Serve(http::Listener listener) {
  http::ServerOptions options = serverOptions_;
  if (auto limits = http::ReadLimitSettings(options); !limits) {
    return limits;
  }
  // The core receives a body up to what the largest form or copy may hold:
  // the uploads, with room for the form's fields and part heads.
  constexpr uint64_t kFormRoom = uint64_t{16} << 20;
  options.maxBodyBytes = std::max(config_.maxCopyBodyBytes, config_.maxUploadBytes) + kFormRoom;
  options.errorLog = [this](std::string_view line) { logger_.Error(line); };
  options.onHead = [this](http::Request& req, http::ResponseWriter& w, http::BodyLimits limits) {
    return Begin(req, w, limits);
  };
  if (metrics_ != nullptr) {
    for (auto& route : routes_) {
      route.metricsRoute = metrics_->Route(route.pattern);
    }
  }
  http::Server server(Handler(), options);
  return serving_.Serve(server, std::move(listener), admin_);
}

void App::Shutdown() {
  serving_.Stop();
}

int App::Run() {
  if (auto ok = Check(); !ok) {
    logger_.Error(std::string(messages::kRoutesFailed) + ok.error().message);
    return 1;
  }
  if (auto ok = LoadViews(); !ok) {
    logger_.Error(std::string(messages::kViewsFailed) + ok.error().message);
    return 1;
  }
  // Serve reads the limits again; a bad one stops start-up before any line
  // says that the server runs.
  http::ServerOptions probe;
  if (auto limits = http::ReadLimitSettings(probe); !limits) {
    logger_.Error(std::string(messages::kListenFailed) + limits.error().message);
    return 1;
  }
  const auto stopBound = http::ReadStopTimeout();
  if (!stopBound) {
    logger_.Error(std::string(messages::kListenFailed) + stopBound.error().message);
    return 1;
  }
  http::RaiseOpenFileLimit();
  auto listener = http::ListenTcp(config_.ListenAddress());
  if (!listener) {
    logger_.Error(std::string(messages::kListenFailed) + listener.error().message);
    return 1;
  }
  logger_.Info(std::string(messages::kRunning) + config_.ListenAddress());
  const http::StopOnSignals signals([this] { Shutdown(); }, *stopBound);
  if (auto served = Serve(std::move(*listener)); !served) {
    logger_.Error(std::string(messages::kListenFailed) + served.error().message);
    return 1;
  }
  return 0;
}

}  // namespace cairn
