#include "admin/admin.hpp"

#include "base/env.hpp"
#include "http/listener.hpp"

namespace admin {
namespace {

void answer(http::ResponseWriter& w, int status, std::string_view contentType,
            std::string_view body) {
  w.Header().Set("Content-Type", contentType);
  w.Header().Set("Cache-Control", "no-store");
  w.WriteHeader(status);
  w.Write(body);
}

void plain(http::ResponseWriter& w, int status, std::string_view body) {
  answer(w, status, "text/plain; charset=utf-8", body);
}

// The open connections of the program's server.
double openConnections(const http::Server& server) {
  return static_cast<double>(server.OpenConnections());
}

}  // namespace

ReadinessCheck Cached(ReadinessCheck check, std::chrono::milliseconds interval) {
  struct State {
    std::mutex mutex;  // guards everything below; held while the check runs,
                       // so concurrent probes wait for one check, not run many
    ReadinessCheck check;
    Readiness last;
    std::chrono::steady_clock::time_point asked;
    bool fresh = false;
  };
  auto state = std::make_shared<State>();
  state->check = std::move(check);
  return [state, interval] {
    const std::lock_guard lock(state->mutex);
    const auto now = std::chrono::steady_clock::now();
    if (!state->fresh || now - state->asked >= interval) {
      state->last = state->check();
      state->asked = std::chrono::steady_clock::now();
      state->fresh = true;
    }
    return state->last;
  };
}

base::Result<std::unique_ptr<Admin>> Admin::Listen(std::string_view address) {
  auto listener = http::ListenTcp(address);
  if (!listener) {
    return base::Error{"ADMIN_BIND: " + listener.error().message};
  }
  auto admin = std::make_unique<Admin>(Key());
  admin->address_ = listener->LocalAddress();
  admin->registry_.AddSampledGauge(
      "http_open_connections", "Client connections open on the program's server.",
      [self = admin.get()] {
        const std::lock_guard lock(self->mutex_);
        return self->server_ != nullptr ? openConnections(*self->server_) : 0.0;
      });
  http::ServerOptions options;
  options.minThreads = 1;
  admin->http_ = std::make_unique<http::Server>(
      [self = admin.get()](http::Request& req, http::ResponseWriter& w) { self->Handle(req, w); },
      std::move(options));
  admin->thread_ = std::thread([server = admin->http_.get(), l = std::move(*listener)]() mutable {
    (void)server->Serve(std::move(l));
  });
  return admin;
}

base::Result<std::unique_ptr<Admin>> Admin::FromEnvironment() {
  const auto address = base::GetEnv("ADMIN_BIND");
  if (!address || address->empty()) {
    return std::unique_ptr<Admin>();
  }
  return Listen(*address);
}

Admin::~Admin() {
  http_->Close();
  if (thread_.joinable()) {
    thread_.join();
  }
}

void Admin::SetReadiness(ReadinessCheck check) {
  const std::lock_guard lock(mutex_);
  check_ = std::move(check);
}

void Admin::Serving(const http::Server* server) {
  const std::lock_guard lock(mutex_);
  server_ = server;
}

Readiness Admin::ready() {
  ReadinessCheck check;
  {
    const std::lock_guard lock(mutex_);
    if (server_ == nullptr) {
      return {false, "not serving"};
    }
    if (server_->Stopping()) {
      return {false, "stopping"};
    }
    check = check_;
  }
  return check ? check() : Readiness{};
}

void Admin::serveMetrics(http::ResponseWriter& response) {
  answer(response, 200, "text/plain; version=0.0.4; charset=utf-8", registry_.Render());
}

void Admin::Handle(const http::Request& request, http::ResponseWriter& response) {
  const std::string_view path = request.Path();
  const bool known = path == "/healthz" || path == "/readyz" || path == "/metrics";
  if (!known) {
    plain(response, 404, "404 page not found\n");
    return;
  }
  if (request.method != "GET" && request.method != "HEAD") {
    response.Header().Set("Allow", "GET, HEAD");
    plain(response, 405, "method not allowed\n");
    return;
  }
  if (path == "/healthz") {
    plain(response, 200, "ok\n");
  } else if (path == "/readyz") {
    const Readiness r = ready();
    plain(response, r.ready ? 200 : 503, r.ready ? "ready\n" : "not ready: " + r.reason + "\n");
  } else {
    serveMetrics(response);
  }
}

}  // namespace admin
