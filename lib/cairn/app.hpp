#pragma once
// The application: configuration, routes, static directories, views, and the
// request handling that ties them together. Build it at start-up, then call
// Run() (or hand Handler() to an http::Server); routes and settings must not
// change once serving has begun.
//
// Handling of one request, in this order:
//  1. run mode "dev": the Server header "cairn/<version>";
//  2. a method outside the nine known ones: 405 "Method Not Allowed";
//  3. GET/HEAD under a static prefix (and /favicon.ico, /robots.txt): the
//     static directories answer;
//  4. other methods: the body is copied ("CopyRequestBody", bounded by
//     "MaxCopyBodyBytes"; beyond it 413) unless it is multipart, then the
//     query and body form are parsed ("MaxMemory" for multipart; errors are
//     ignored);
//  5. a POST with "_method" PUT or DELETE is routed as that method; no route:
//     the 404 page "Page Not Found";
//  6. a controller route: a fresh controller, Prepare, the action, Finish,
//     then the template TplName when nothing was written; a failure thrown
//     by any of them answers 500 (an error page in "dev"). An action that
//     defers its answer (Controller::Defer) ends when its later step does:
//     Finish and the template follow that step, under the same recovery;
//  7. run mode "dev": one log line (not for static files), once the answer
//     is complete.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "admin/admin.hpp"
#include "base/result.hpp"
#include "cairn/config.hpp"
#include "cairn/context.hpp"
#include "cairn/controller.hpp"
#include "cairn/later.hpp"
#include "cairn/log.hpp"
#include "cairn/namespace.hpp"
#include "cairn/pages.hpp"
#include "cairn/router.hpp"
#include "cairn/views.hpp"
#include "http/listener.hpp"
#include "http/message.hpp"
#include "http/serve_and_stop.hpp"
#include "http/server.hpp"
#include "static/open_files.hpp"

namespace cairn {

namespace detail {
struct Deferred;
struct Served;
}  // namespace detail

class App {
 public:
  explicit App(Config config = {}, Logger logger = {});
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  const Config& AppConfig() const { return config_; }
  Config& MutableConfig() { return config_; }
  const Logger& Log() const { return logger_; }

  // Binds a pattern to a controller. Without mappings the request's method
  // picks the action ("Get", "Post", ...); with "get,post:Action;put:Other"
  // the named methods run the named actions.
  void Router(std::string_view pattern, const ControllerFactory& factory,
              std::string_view mappings = {});
  template <class C>
  void Router(std::string_view pattern, std::string_view mappings = {}) {
    Router(pattern, MakeFactory<C>(), mappings);
  }
  void AddNamespace(const Namespace& ns);
  // A plain handler for a method ("*" for all nine) and a pattern, such as
  // "/docs" and "/docs/*" (the rest of the path as Param(":splat")).
  void Handle(std::string_view method, std::string_view pattern, HandlerFunc handler);
  void Add(const RouteSpec& route);

  // Maps a URL prefix to a directory ("/swagger" -> "swagger"), replacing an
  // earlier mapping of the same prefix.
  void SetStaticPath(std::string_view prefix, std::string_view directory);
  void DelStaticPath(std::string_view prefix);

  // Reads the templates now; outside "dev" they are kept for every render.
  base::Status LoadViews();

  // Registration problems so far (bad patterns or mappings); Run() refuses
  // to serve while there are any.
  base::Status Check() const;

  // Serves one request: usable without a socket.
  void ServeHTTP(http::Request& request, http::ResponseWriter& response) const;
  // The server's step once the head of a request with a body is complete
  // (http::HeadHook): the request's time starts then, so its log line
  // counts the upload; an answer the server gives to the body itself (a
  // body that ends early or stalls) gets its log line; and a body copied
  // for the actions is bounded by MaxCopyBodyBytes from its head on, so a
  // larger one is answered 413 without waiting for it. The body is held in
  // memory up to MaxMemory.
  http::BodyLimits Begin(http::Request& request, http::ResponseWriter& response,
                         http::BodyLimits limits) const;
  http::Handler Handler() const;

  // Reads the views, listens on HttpAddr:HttpPort, logs
  // "http server Running on <address>" and serves until Shutdown(), or until
  // SIGTERM or SIGINT begin the same graceful stop (http::StopOnSignals,
  // bounded by HTTP_STOP_TIMEOUT). A listen failure is logged as
  // "ListenAndServe: <error>". Returns the exit status: 0 after a stop.
  int Run();
  // Serves on a listener that is already open (tests); returns when stopped.
  base::Status Serve(http::Listener listener);
  // Counts requests in the admin listener's metrics (by route pattern) and
  // tells it about the server while Run or Serve serves. The Admin must
  // outlive serving.
  void SetAdmin(admin::Admin& admin);
  // Graceful stop of Run()/Serve(); safe from any thread.
  void Shutdown();

  // The HTTP core's settings that Run and Serve use (their error log is the
  // application's). Set them before serving.
  http::ServerOptions& ServerOptions() { return serverOptions_; }

  // Renders a template with the current view set (reloaded in "dev").
  base::Result<std::string> RenderView(const std::string& name, const DataMap& data) const;

  struct Route;

 private:
  friend class Later;
  friend struct detail::Deferred;

  bool serveStatic(Context& ctx) const;
  void serve(detail::Served& served) const;
  // What a request needs before routing: a known method, a static file
  // served at once, its query and body read, a POST's method override.
  enum class Prepared { kRoute, kAnswered, kLogged };
  Prepared prepare(Context& ctx) const;
  // Finds the route for the request's path under its method and runs it
  // (served.matched from then on); answers 400 for a path that does not
  // decode and 404 for none.
  void routeAndRun(detail::Served& served) const;
  void runRoute(detail::Served& served, const Route& route) const;
  void endAction(Controller& c, Context& ctx) const;
  // Runs `step`; a failure it throws is answered by failed.
  void guarded(detail::Served& served, const std::function<void()>& step) const;
  // Answers a failure (500), and sends a deferred answer with it.
  void failed(detail::Served& served, std::string_view message) const;
  void recover(Context& ctx, std::string_view message) const;
  void logRequest(const Context& ctx, bool matched, std::chrono::nanoseconds elapsed) const;
  void logLine(const http::Request& req, int status, bool matched, std::string_view pattern,
               std::chrono::nanoseconds elapsed) const;
  // The pattern of the route the request's method and path take, or empty.
  std::optional<std::string> routeOf(const http::Request& req) const;
  // Counts the request in the metrics once its answer is complete.
  void count(const std::shared_ptr<detail::Served>& served, http::ResponseWriter& w) const;
  std::shared_ptr<const ViewSet> views() const;

  Config config_;
  Logger logger_;
  std::vector<Route> routes_;
  std::vector<RouteTree> trees_;  // one per known method, in kKnownMethods order
  std::vector<std::string> errors_;
  ViewLoader viewLoader_;
  std::shared_ptr<const ViewSet> views_;  // the start-up set, outside "dev"
  http::ServerOptions serverOptions_;

  http::ServeAndStop serving_;

  admin::Admin* admin_ = nullptr;
  admin::RequestMetrics* metrics_ = nullptr;

  // The descriptors that concurrent downloads of one static file share.
  // Every request uses it, and it guards itself, hence mutable.
  mutable staticfiles::OpenFiles openFiles_;
};

}  // namespace cairn
