// The admin routes answered in memory: liveness, each way of being unready,
// the cached check, the metrics page, and what the routes refuse.
#include "admin/admin.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>

namespace {

using namespace std::chrono_literals;

struct Answer {
  int status;
  std::string body;
  std::string contentType;
};

Answer ask(admin::Admin& a, const std::string& method, const std::string& target) {
  auto request = http::Request::Make(method, target);
  http::ResponseWriter w;
  a.Handle(request, w);
  return {w.Status(), w.Body(), std::string(w.Header().Get("Content-Type"))};
}

std::unique_ptr<admin::Admin> listen() {
  auto a = admin::Admin::Listen("127.0.0.1:0");
  EXPECT_TRUE(a.ok()) << (a.ok() ? "" : a.error().message);
  return std::move(*a);
}

TEST(AdminTest, ReadyOnlyWhileServingWithoutStopAndWithTheCheckPassing) {
  auto a = listen();
  http::Server server([](http::Request&, http::ResponseWriter&) {});
  bool databaseUp = true;
  a->SetReadiness([&] {
    return databaseUp ? admin::Readiness{} : admin::Readiness{false, "database: down"};
  });

  EXPECT_EQ(ask(*a, "GET", "/readyz").status, 503);  // the program does not serve yet
  EXPECT_EQ(ask(*a, "GET", "/readyz").body, "not ready: not serving\n");
  a->Serving(&server);
  EXPECT_EQ(ask(*a, "GET", "/readyz").status, 200);
  EXPECT_EQ(ask(*a, "GET", "/readyz").body, "ready\n");
  databaseUp = false;
  EXPECT_EQ(ask(*a, "GET", "/readyz").status, 503);
  EXPECT_EQ(ask(*a, "GET", "/readyz").body, "not ready: database: down\n");
  databaseUp = true;
  a->Draining();
  EXPECT_EQ(ask(*a, "GET", "/readyz").status, 503);
  EXPECT_EQ(ask(*a, "GET", "/readyz").body, "not ready: stopping\n");
  EXPECT_EQ(ask(*a, "GET", "/healthz").status, 200);  // alive all along
  a->Serving(nullptr);
}

TEST(AdminTest, RoutesAndMethods) {
  auto a = listen();
  const struct {
    const char* method;
    const char* target;
    int status;
  } cases[] = {
      {"GET", "/healthz", 200}, {"HEAD", "/healthz", 200}, {"GET", "/healthz?x=1", 200},
      {"GET", "/metrics", 200}, {"POST", "/metrics", 405}, {"DELETE", "/readyz", 405},
      {"GET", "/", 404},        {"GET", "/metrics/", 404}, {"GET", "/post/1", 404},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ask(*a, c.method, c.target).status, c.status) << c.method << " " << c.target;
  }
  EXPECT_EQ(ask(*a, "GET", "/healthz").body, "ok\n");
  const Answer metrics = ask(*a, "GET", "/metrics");
  EXPECT_EQ(metrics.contentType, "text/plain; version=0.0.4; charset=utf-8");
  for (const char* family :
       {"# TYPE http_open_connections gauge\nhttp_open_connections 0\n",
        "# TYPE http_unsent_bytes gauge\nhttp_unsent_bytes 0\n",
        "# TYPE http_dropped_readers_total counter\nhttp_dropped_readers_total 0\n"}) {
    EXPECT_NE(metrics.body.find(family), std::string::npos) << family << metrics.body;
  }
  // The process families hold plausible numbers: some memory, some files.
  for (const char* family : {"process_resident_memory_bytes ", "process_open_fds "}) {
    const auto at = metrics.body.find(std::string("\n") + family);
    ASSERT_NE(at, std::string::npos) << family;
    EXPECT_GT(std::stod(metrics.body.substr(at + 1 + std::string(family).size())), 1.0) << family;
  }
  EXPECT_NE(metrics.body.find("# TYPE process_cpu_seconds_total counter\n"), std::string::npos);
}

TEST(AdminTest, CachedCheckAsksAtMostOncePerInterval) {
  std::atomic<int> asked{0};
  auto check = admin::Cached(
      [&] {
        ++asked;
        return admin::Readiness{asked % 2 == 1, "odd"};
      },
      200ms);
  EXPECT_TRUE(check().ready);
  EXPECT_TRUE(check().ready);  // the first answer again
  EXPECT_EQ(asked.load(), 1);
  std::this_thread::sleep_for(250ms);
  EXPECT_FALSE(check().ready);
  EXPECT_EQ(asked.load(), 2);
}

TEST(AdminTest, BadAddressesAreRefusedNamingTheSetting) {
  for (const char* address : {"nonsense", "127.0.0.1:notaport", "256.1.1.1:80"}) {
    auto a = admin::Admin::Listen(address);
    ASSERT_FALSE(a.ok()) << address;
    EXPECT_EQ(a.error().message.rfind("ADMIN_BIND: ", 0), 0U) << a.error().message;
  }
}

TEST(AdminTest, ServesOverTheNetworkOnItsOwnAddress) {
  auto a = listen();
  EXPECT_NE(a->LocalAddress().find("127.0.0.1:"), std::string::npos);
  EXPECT_EQ(a->LocalAddress().find(":0"), std::string::npos);  // the port the system chose
}

}  // namespace
