#include "admin/admin.hpp"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "base/settings.hpp"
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

// Fields of /proc/self/stat after the command name: 14 and 15 are user and
// system time in clock ticks, 24 the resident set in pages (counted from 1
// as in proc(5)).
std::vector<std::string> processStat() {
  std::ifstream in("/proc/self/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');       // the command name may hold spaces
  std::vector<std::string> fields{"", ""};  // pid and name: skipped; the state is field 3
  std::istringstream rest(close == std::string::npos ? "" : text.substr(close + 2));
  for (std::string field; rest >> field;) {
    fields.push_back(field);
  }
  return fields;
}

double statField(size_t number) {
  const auto fields = processStat();
  return number < fields.size() + 1 && number >= 1
             ? std::strtod(fields[number - 1].c_str(), nullptr)
             : 0.0;
}

double openFiles() {
  std::error_code ec;
  double n = 0;
  for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end;
       it.increment(ec)) {
    ++n;
  }
  return n;
}

// The usual process families, read from /proc when the page is built.
void addProcessMetrics(Registry& registry) {
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  const double pageBytes = static_cast<double>(::sysconf(_SC_PAGESIZE));
  registry.AddSampledCounter("process_cpu_seconds_total", "User and system processor time.",
                             [ticks] { return (statField(14) + statField(15)) / ticks; });
  registry.AddSampledGauge("process_resident_memory_bytes", "Resident memory.",
                           [pageBytes] { return statField(24) * pageBytes; });
  registry.AddSampledGauge("process_open_fds", "Open file descriptors.", openFiles);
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

ReadinessCheck DatabaseReadiness(std::function<base::Status()> ping) {
  return Cached(
      [ping = std::move(ping)] {
        auto pinged = ping();
        return pinged ? Readiness{} : Readiness{false, "database: " + pinged.error().message};
      },
      std::chrono::seconds(1));
}

ReadinessCheck TilesReadiness(std::function<MosaicSample()> read) {
  return [read = std::move(read)] {
    const auto sample = read();
    if (sample.tilesLoading) {
      return Readiness{false, "loading tiles (" + std::to_string(sample.tilesLoaded) + " so far)"};
    }
    return Readiness{};
  };
}

base::Result<std::unique_ptr<Admin>> Admin::Listen(std::string_view address) {
  auto listener = http::ListenTcp(address);
  if (!listener) {
    return base::Error{"ADMIN_BIND: " + listener.error().message};
  }
  auto admin = std::make_unique<Admin>(Key());
  admin->address_ = listener->LocalAddress();
  addProcessMetrics(admin->registry_);
  // Read from the program's server once it is known, 0 before.
  const auto ofServer = [self = admin.get()](double (*read)(const http::Server&)) {
    return [self, read] {
      const std::lock_guard lock(self->mutex_);
      return self->server_ != nullptr ? read(*self->server_) : 0.0;
    };
  };
  admin->registry_.AddSampledGauge("http_open_connections",
                                   "Client connections open on the program's server.",
                                   ofServer(openConnections));
  admin->registry_.AddSampledGauge(
      "http_unsent_bytes", "Bytes of answers waiting for clients that have not taken them yet.",
      ofServer(
          [](const http::Server& server) { return static_cast<double>(server.UnsentBytes()); }));
  admin->registry_.AddSampledCounter(
      "http_dropped_readers_total",
      "Connections dropped to keep the answers waiting for slow readers within their bound.",
      ofServer(
          [](const http::Server& server) { return static_cast<double>(server.DroppedReaders()); }));
  http::ServerOptions options;
  options.eventLoops = 1;
  admin->http_ = std::make_unique<http::Server>(
      [self = admin.get()](http::Request& req, http::ResponseWriter& w) { self->Handle(req, w); },
      std::move(options));
  admin->thread_ = std::thread([server = admin->http_.get(), l = std::move(*listener)]() mutable {
    (void)server->Serve(std::move(l));
  });
  return admin;
}

base::Result<std::unique_ptr<Admin>> Admin::FromEnvironment() {
  const auto address = base::ReadText("ADMIN_BIND");
  if (!address) {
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

void Admin::Draining() {
  const std::lock_guard lock(mutex_);
  draining_ = true;
}

Readiness Admin::ready() {
  ReadinessCheck check;
  {
    const std::lock_guard lock(mutex_);
    if (server_ == nullptr) {
      return {false, "not serving"};
    }
    if (draining_) {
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
