// The framework on a real socket: many clients at once through controllers,
// templates read again on every render, and a graceful stop.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "cairn/app.hpp"
#include "testkit.hpp"

namespace fs = std::filesystem;

namespace {

class Hello : public cairn::Controller {
 public:
  void Get() override {
    TplName = "hello.html";
    Data["name"] = json::Value::String(std::string(Param(":name")));
  }
  void Post() override {
    Data["json"] = json::Value::String(RequestBody());
    ServeJSON();
  }
};

TEST(Serve, ConcurrentClientsAndGracefulStop) {
  testkit::TempDir dir;
  fs::create_directories(fs::path(dir.path()) / "views");
  std::ofstream(fs::path(dir.path()) / "views/hello.html") << "<p>hi {{.name}}</p>";
  cairn::Config config;
  config.viewsPath = (fs::path(dir.path()) / "views").string();
  config.copyRequestBody = true;
  std::atomic<int> lines{0};
  cairn::App app(config, cairn::Logger([&](std::string_view) { ++lines; }));
  app.Router<Hello>("/hello/:name");
  ASSERT_TRUE(app.LoadViews().ok());

  auto listener = http::ListenTcp("127.0.0.1:0");
  ASSERT_TRUE(listener.ok()) << listener.error().message;
  const int port = listener->Port();
  std::thread server([&] { EXPECT_TRUE(app.Serve(std::move(*listener)).ok()); });

  constexpr int kClients = 8;
  constexpr int kRequests = 25;
  std::atomic<int> good{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      testkit::Client client(port);
      for (int i = 0; i < kRequests; ++i) {
        const std::string name = "c" + std::to_string(c) + "r" + std::to_string(i);
        auto get = client.Request("GET", "/hello/" + name);
        auto post = client.Request("POST", "/hello/x", name);
        if (get && get->body == "<p>hi " + name + "</p>" && post &&
            post->body == "\"" + name + "\"") {
          ++good;
        }
      }
    });
  }
  for (auto& t : clients) {
    t.join();
  }
  EXPECT_EQ(good.load(), kClients * kRequests);
  EXPECT_EQ(lines.load(), 2 * kClients * kRequests);  // one dev line per request
  app.Shutdown();
  server.join();
}

TEST(Serve, ShutdownBeforeServeReturnsAtOnce) {
  cairn::App app({}, cairn::Logger([](std::string_view) {}));
  app.Shutdown();
  auto listener = http::ListenTcp("127.0.0.1:0");
  ASSERT_TRUE(listener.ok());
  EXPECT_TRUE(app.Serve(std::move(*listener)).ok());
}

}  // namespace
