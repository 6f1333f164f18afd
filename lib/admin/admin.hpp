#pragma once
// The admin listener: /healthz, /readyz and /metrics on an address of their
// own (ADMIN_BIND), served by a small HTTP server on a thread of its own, so
// that probes and scrapes never queue behind the program's requests and the
// program's routes stay as they are.
//
//   /healthz  200 "ok" while the process serves.
//   /readyz   200 "ready", or 503 with the reason: before the program's
//             server started, once its graceful stop began, or when the
//             program's own check says so (its database, its tiles).
//   /metrics  the registry in the Prometheus text exposition format.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "admin/metrics.hpp"
#include "base/result.hpp"
#include "http/serve_and_stop.hpp"
#include "http/server.hpp"

namespace admin {

struct Readiness {
  bool ready = true;
  std::string reason;  // why not, for the 503 answer's body
};
using ReadinessCheck = std::function<Readiness()>;

// The check, asked at most once per `interval`: in between, the last answer
// is given again, so that frequent probes cost the dependency nothing.
ReadinessCheck Cached(ReadinessCheck check, std::chrono::milliseconds interval);

// Ready while `ping` (a database round trip) succeeds, asked at most once a
// second; not ready names the database's error.
ReadinessCheck DatabaseReadiness(std::function<base::Status()> ping);

// Ready once the tile database has finished loading.
ReadinessCheck TilesReadiness(std::function<MosaicSample()> read);

class Admin final : public http::ServeObserver {
 public:
  // Listens on "host:port" and starts serving at once. Fails, naming
  // ADMIN_BIND, when the address cannot be listened on.
  static base::Result<std::unique_ptr<Admin>> Listen(std::string_view address);
  // From ADMIN_BIND: nullptr when it is unset or empty.
  static base::Result<std::unique_ptr<Admin>> FromEnvironment();

  // Only Listen makes one (the key is private).
  struct Key {
   private:
    friend class Admin;
    Key() = default;
  };
  explicit Admin(Key /*only Listen has one*/) {}
  ~Admin() override;  // stops serving at once
  Admin(const Admin&) = delete;
  Admin& operator=(const Admin&) = delete;

  Registry& metrics() { return registry_; }
  std::string LocalAddress() const { return address_; }

  // The program's own readiness check (none: ready while serving).
  void SetReadiness(ReadinessCheck check);
  // The program's server while it serves, nullptr after: the frameworks
  // call it around Serve. Gives the open connections gauge its number.
  void Serving(const http::Server* server) override;
  // The program's graceful stop began: readiness answers "stopping" from
  // now on. The frameworks call it as they ask their server to stop.
  void Draining() override;

  // The answer to one admin request (no socket needed).
  void Handle(const http::Request& request, http::ResponseWriter& response);

 private:
  Readiness ready();
  void serveMetrics(http::ResponseWriter& response);

  Registry registry_;
  std::string address_;

  // Guards check_, server_ and draining_ (never on the program's request
  // path).
  std::mutex mutex_;
  ReadinessCheck check_;
  const http::Server* server_ = nullptr;
  bool draining_ = false;

  std::unique_ptr<http::Server> http_;
  std::thread thread_;
};

// A program's admin start-up: the listener ADMIN_BIND asks for, given its
// reports by `addReports` and handed to `app` (the framework's App or Shell,
// through its SetAdmin) to count requests and follow its server. nullptr
// when ADMIN_BIND is unset or empty; an error naming it when it cannot be
// listened on. The program keeps the listener for as long as it serves.
template <typename App>
base::Result<std::unique_ptr<Admin>> Start(App& app,
                                           const std::function<void(Admin&)>& addReports) {
  auto admin = Admin::FromEnvironment();
  if (admin && *admin) {
    addReports(**admin);
    app.SetAdmin(**admin);
  }
  return admin;
}

}  // namespace admin
