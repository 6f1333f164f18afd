#include "varnel/app.hpp"

#include <chrono>

#include "base/env.hpp"
#include "http/listener.hpp"
#include "http/serve_and_stop.hpp"
#include "http/server.hpp"
#include "http/stop_signals.hpp"
#include "varnel/console.hpp"
#include "varnel/env.hpp"
#include "varnel/stages.hpp"

namespace varnel {

void App::Serve(http::Request& request, http::ResponseWriter& response) const {
  // Shared: a handler that defers the answer keeps the context (see Later).
  auto ctx = std::make_shared<Context>(request, response);
  std::vector<const HandlerFunc*> chain;
  // Room for the matched route's handlers too, so that appending them
  // costs no second allocation.
  chain.reserve(stages_.size() + 1 + router_.LongestChain());
  for (const auto& stage : stages_) {
    chain.push_back(&stage);
  }
  chain.push_back(&dispatch_);
  if (metrics_ == nullptr) {
    ctx->Run(std::move(chain));
    return;
  }
  const auto start = std::chrono::steady_clock::now();
  ctx->Run(std::move(chain));
  // The route is known once the chain returned (a waiting chain waits in
  // a route's handler); the status only once the answer is complete.
  auto count = [metrics = metrics_, &request, &response, start, route = ctx->MetricsRoute()] {
    metrics->Record(route, request.method, response.Status(),
                    std::chrono::steady_clock::now() - start);
  };
  response.WhenComplete(std::move(count));
}

void App::SetAdmin(admin::Admin& admin) {
  admin_ = &admin;
  metrics_ = &admin.metrics().Requests();
  router_.AttachMetrics(*metrics_);
}

http::BodyLimits App::Begin(http::Request& request, http::ResponseWriter& response,
                            http::BodyLimits limits) const {
  for (const auto& step : headSteps_) {
    step(request, response);
  }
  return limits;
}

http::Handler App::Handler() const {
  return
      [this](http::Request& request, http::ResponseWriter& response) { Serve(request, response); };
}

int App::Run() const {
  const std::string host = base::GetEnvOr("HOST", "");
  const std::string port = base::GetEnvOr("PORT", "3000");
  http::ServerOptions options = serverOptions_;
  if (auto limits = http::ReadLimitSettings(options); !limits) {
    console_.Log(limits.error().message);  // before any line says it listens
    return 1;
  }
  const auto stopBound = http::ReadStopTimeout();
  if (!stopBound) {
    console_.Log(stopBound.error().message);
    return 1;
  }
  console_.Log("listening on " + host + ":" + port + " (" + Env() + ")");
  auto listener = http::ListenTcp(host, port);
  if (!listener) {
    console_.Log(listener.error().message);
    return 1;
  }
  if (!headSteps_.empty()) {
    options.onHead = [this](http::Request& request, http::ResponseWriter& response,
                            http::BodyLimits limits) { return Begin(request, response, limits); };
  }
  if (!options.errorLog) {
    // A body the server could not store, a refused head: on the console.
    options.errorLog = [this](std::string_view line) { console_.Log(std::string(line)); };
  }
  http::Server server(Handler(), std::move(options));
  http::ServeAndStop serving;
  base::Status served;
  bool signalled = false;
  {
    const http::StopOnSignals signals([&serving] { serving.Stop(); }, *stopBound);
    served = serving.Serve(server, std::move(listener.value()), admin_);
    signalled = signals.Signalled();
  }
  if (!served) {
    console_.Log(served.error().message);  // after every line gathered
    return 1;
  }
  return signalled ? 0 : 1;
}

void UseClassicStages(App& app, const std::filesystem::path& publicDir) {
  app.Use(Logger(app.Output()));
  app.UseAtHead(LoggerAtHead(app.Output()));
  app.Use(Recovery(IsDevelopment(), app.Output()));
  app.Use(Static(publicDir, app.Output()));
}

}  // namespace varnel
