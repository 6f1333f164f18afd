#pragma once
// An application: the pipeline stages in the order they were added, then the
// router. Run() serves it on HOST:PORT.
#include <filesystem>

#include "admin/admin.hpp"
#include "http/message.hpp"
#include "http/server.hpp"
#include "varnel/console.hpp"
#include "varnel/context.hpp"
#include "varnel/router.hpp"

namespace varnel {

class App {
 public:
  App() = default;
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Adds a stage; stages run in the order added, before routing.
  void Use(HandlerFunc stage) { stages_.push_back(std::move(stage)); }
  // Adds a step that Run's server takes, in the order added, once the head
  // of a request with a body is complete, before the body arrives (the
  // logger's start line: LoggerAtHead).
  void UseAtHead(HeadStep step) { headSteps_.push_back(std::move(step)); }
  // What Run's server does at such a head: the head steps.
  http::BodyLimits Begin(http::Request& request, http::ResponseWriter& response,
                         http::BodyLimits limits) const;
  Router& Routes() { return router_; }
  // How Run() serves: event loops, thread growth, time-outs.
  http::ServerOptions& ServerOptions() { return serverOptions_; }
  // Where its stages and Run() write their lines (standard output).
  const Console& Output() const { return console_; }

  // The pipeline as a handler of the HTTP core. The App must outlive it.
  http::Handler Handler() const;
  // Runs the pipeline for one request (no socket needed).
  void Serve(http::Request& request, http::ResponseWriter& response) const;

  // Reads HOST (default: all interfaces) and PORT (default 3000), prints
  // "listening on HOST:PORT (mode)" and serves until the process ends.
  // SIGTERM and SIGINT stop it gracefully (http::StopOnSignals, bounded by
  // HTTP_STOP_TIMEOUT): the requests in progress finish, then it returns 0.
  // Otherwise it returns only when listening or serving fails, after
  // printing the error; the result is the exit status.
  int Run() const;

  // Counts requests in the admin listener's metrics and tells it about the
  // server while Run serves. The Admin must outlive Run.
  void SetAdmin(admin::Admin& admin);

 private:
  std::vector<HandlerFunc> stages_;
  std::vector<HeadStep> headSteps_;
  Console console_;
  http::ServerOptions serverOptions_;
  Router router_;
  HandlerFunc dispatch_ = [this](Context& ctx) { router_.Dispatch(ctx); };
  admin::Admin* admin_ = nullptr;
  admin::RequestMetrics* metrics_ = nullptr;
};

// Logging, recovery and static files from "public", in that order.
void UseClassicStages(App& app, const std::filesystem::path& publicDir = "public");

}  // namespace varnel
