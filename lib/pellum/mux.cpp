#include "pellum/mux.hpp"

#include <chrono>

#include "http/answers.hpp"
#include "pellum/failure.hpp"
#include "pellum/request_id.hpp"
#include "web/path.hpp"

namespace pellum {
namespace {

// The path part of a request target: origin form "/a/b?q", or absolute
// form "http://host/a/b?q".
std::string_view rawPath(std::string_view target) {
  const auto query = target.find('?');
  std::string_view path = target.substr(0, query);
  if (!path.empty() && path[0] != '/') {
    const auto scheme = path.find("://");
    if (scheme != std::string_view::npos) {
      const auto slash = path.find('/', scheme + 3);
      path = slash == std::string_view::npos ? std::string_view{} : path.substr(slash);
    }
  }
  return path;
}

}  // namespace

Mux::Mux(MuxOptions options) : options_(std::move(options)) {}

void Mux::Handle(MethodSet methods, std::string_view pattern, ContextHandler handler) {
  router_.Handle(methods, pattern, std::move(handler));
}

void Mux::Handle(MethodSet methods, std::string_view pattern, PlainHandler handler) {
  router_.Handle(methods, pattern,
                 [h = std::move(handler)](Context&, http::ResponseWriter& w, http::Request& req) {
                   h(w, req);
                 });
}

void Mux::SetMetrics(admin::RequestMetrics& metrics) {
  metrics_ = &metrics;
  router_.AttachMetrics(metrics);
}

// What the request log layer keeps of a request from its start line to
// its end line.
struct Mux::Begun {
  std::string id;
  std::chrono::steady_clock::time_point start;
  int route = admin::RequestMetrics::kUnmatched;  // set once routed
};

http::BodyLimits Mux::Begin(http::Request& req, http::ResponseWriter& w, http::BodyLimits limits) {
  auto decoded = web::PathUnescape(rawPath(req.target));
  if (!decoded || (req.method != "CONNECT" && web::CleanPath(*decoded) != *decoded)) {
    return limits;  // answered before the request log layer, as ServeHTTP will
  }
  req.begun = begin(req, w, FormatRequestId(options_.idPrefix, counter_.fetch_add(1) + 1));
  return limits;
}

std::shared_ptr<Mux::Begun> Mux::begin(http::Request& req, http::ResponseWriter& w,
                                       std::string id) {
  // The loop serving the request: its lines join that loop's batch.
  auto* const loop = w.Loop();
  options_.log.PrintBuilt(loop, 64 + id.size() + req.target.size(), [&](std::string& line) {
    AppendStartLine(line, id, req.method, req.target, req.remoteAddress, options_.colour);
  });
  auto begun = std::make_shared<Begun>(Begun{std::move(id), std::chrono::steady_clock::now()});
  auto endLine = [this, &w, &req, begun, loop] {
    if (!w.HeaderWritten()) {
      w.WriteHeader(200);
    }
    const auto elapsed = std::chrono::steady_clock::now() - begun->start;
    options_.log.PrintBuilt(loop, 64 + begun->id.size(), [&](std::string& line) {
      AppendEndLine(line, begun->id, w.Status(), elapsed, options_.colour);
    });
    count(req, w, begun->route, begun->start);
  };
  w.OnComplete(std::move(endLine));
  return begun;
}

void Mux::ServeHTTP(http::Request& req, http::ResponseWriter& w) {
  if (auto* begun = std::any_cast<std::shared_ptr<Begun>>(&req.begun)) {
    // Begun at its head: the request log layer's lines are under way.
    Context ctx;
    ctx.env.emplace(std::string(kRequestIdKey), (*begun)->id);
    auto decoded = web::PathUnescape(rawPath(req.target));
    recovered(ctx, req, w, decoded ? *decoded : std::string());
    (*begun)->route = ctx.metricsRoute;
    return;
  }
  const auto start = std::chrono::steady_clock::now();
  auto decoded = web::PathUnescape(rawPath(req.target));
  if (!decoded) {
    http::AnswerText(w, 400, "400 Bad Request\n");
    w.CloseAfter();
    count(req, w, admin::RequestMetrics::kUnmatched, start);
    return;
  }
  const std::string& path = *decoded;
  if (req.method != "CONNECT") {
    const std::string clean = web::CleanPath(path);
    if (clean != path) {
      std::string location = web::EscapePath(clean);
      if (req.target.find('?') != std::string::npos) {
        location += '?';
        location += req.Query();
      }
      w.Header().Set("Location", location);
      w.WriteHeader(301);
      count(req, w, admin::RequestMetrics::kUnmatched, start);
      return;
    }
  }
  Context ctx;
  ctx.env.emplace(std::string(kRequestIdKey),
                  FormatRequestId(options_.idPrefix, counter_.fetch_add(1) + 1));
  logged(ctx, req, w, path);
}

void Mux::logged(Context& ctx, http::Request& req, http::ResponseWriter& w, std::string_view path) {
  const std::string_view id = ctx.RequestId();
  // The loop serving the request: its lines join that loop's batch.
  auto* const loop = w.Loop();
  options_.log.PrintBuilt(loop, 64 + id.size() + req.target.size(), [&](std::string& line) {
    AppendStartLine(line, id, req.method, req.target, req.remoteAddress, options_.colour);
  });
  const auto start = std::chrono::steady_clock::now();
  recovered(ctx, req, w, path);
  auto endLine = [this, &w, &req, id = std::string(id), start, route = ctx.metricsRoute, loop] {
    if (!w.HeaderWritten()) {
      w.WriteHeader(200);
    }
    const auto elapsed = std::chrono::steady_clock::now() - start;
    options_.log.PrintBuilt(loop, 64 + id.size(), [&](std::string& line) {
      AppendEndLine(line, id, w.Status(), elapsed, options_.colour);
    });
    count(req, w, route, start);
  };
  w.WhenComplete(std::move(endLine));
}

void Mux::count(const http::Request& req, const http::ResponseWriter& w, int route,
                std::chrono::steady_clock::time_point start) const {
  if (metrics_ != nullptr) {
    metrics_->Record(route, req.method, w.Status(), std::chrono::steady_clock::now() - start);
  }
}

template <class Step>
void Mux::recover(std::string_view requestId, boost::asio::io_context* loop,
                  http::ResponseWriter& w, const Step& step) const {
  std::string what;
  std::string trace;
  try {
    step();
    return;
  } catch (const Failure& f) {
    what = f.what();
    trace = f.Trace();
  } catch (const std::exception& e) {
    what = e.what();
    trace = TraceHere();
  } catch (...) {
    what = "unknown failure";
    trace = TraceHere();
  }
  options_.log.Print(PanicLine(requestId, what, options_.colour), loop);
  options_.log.Raw(trace, loop);
  http::AnswerInternalError(w);
}

void Mux::recovered(Context& ctx, http::Request& req, http::ResponseWriter& w,
                    std::string_view path) {
  // The later steps of a deferred response (http::Later) run under the
  // same layer, after the context is gone.
  w.SetRecovery([this, id = std::string(ctx.RequestId()), loop = w.Loop()](
                    http::ResponseWriter& writer, const std::function<void()>& step) {
    recover(id, loop, writer, step);
  });
  recover(ctx.RequestId(), w.Loop(), w, [&] { routed(ctx, req, w, path); });
}

void Mux::routed(Context& ctx, http::Request& req, http::ResponseWriter& w, std::string_view path) {
  router_.Route(ctx, w, req, path);
  if (req.method != "OPTIONS" || !w.HeaderWritten() || w.Status() != 404) {
    return;
  }
  const auto valid = ctx.env.find(kValidMethodsKey);
  if (valid == ctx.env.end()) {
    return;
  }
  const auto* methods = std::any_cast<MethodSet>(&valid->second);
  if (methods == nullptr) {
    return;
  }
  std::string allow;
  for (const auto name : methods->Names()) {
    allow += name;
    allow += ", ";
  }
  if (!methods->Has("OPTIONS")) {
    allow += "OPTIONS";
  } else {
    allow.resize(allow.size() - 2);
  }
  w.OverrideStatus(200);
  w.Header().Set("Allow", allow);
  w.MutableBody().clear();
}

std::string_view Context::Param(std::string_view name) const {
  for (const auto& [key, value] : params) {
    if (key == name) {
      return value;
    }
  }
  return {};
}

std::string_view Context::RequestId() const {
  const auto it = env.find(kRequestIdKey);
  if (it == env.end()) {
    return {};
  }
  const auto* id = std::any_cast<std::string>(&it->second);
  return id != nullptr ? std::string_view(*id) : std::string_view{};
}

}  // namespace pellum
