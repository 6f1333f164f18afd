#include "varnel/app.hpp"

#include "base/env.hpp"
#include "http/listener.hpp"
#include "http/server.hpp"
#include "varnel/console.hpp"
#include "varnel/env.hpp"
#include "varnel/stages.hpp"

namespace varnel {

void App::Serve(http::Request& request, http::ResponseWriter& response) const {
  // Shared: a handler that defers the answer keeps the context (see Later).
  auto ctx = std::make_shared<Context>(request, response);
  std::vector<const HandlerFunc*> chain;
  chain.reserve(stages_.size() + 1);
  for (const auto& stage : stages_) {
    chain.push_back(&stage);
  }
  chain.push_back(&dispatch_);
  ctx->Run(std::move(chain));
}

http::Handler App::Handler() const {
  return
      [this](http::Request& request, http::ResponseWriter& response) { Serve(request, response); };
}

int App::Run() const {
  const std::string host = base::GetEnvOr("HOST", "");
  const std::string port = base::GetEnvOr("PORT", "3000");
  Log("listening on " + host + ":" + port + " (" + Env() + ")");
  auto listener = http::ListenTcp(host, port);
  if (!listener) {
    Log(listener.error().message);
    return 1;
  }
  http::Server server(Handler(), serverOptions_);
  auto served = server.Serve(std::move(listener.value()));
  if (!served) {
    Log(served.error().message);
  }
  return 1;
}

void UseClassicStages(App& app, const std::filesystem::path& publicDir) {
  app.Use(Logger());
  app.Use(Recovery());
  app.Use(Static(publicDir));
}

}  // namespace varnel
