// The framework on a real socket: many clients at once through controllers,
// templates read again on every render, and a graceful stop.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>

#include "cairn/app.hpp"
#include "testkit.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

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

// The bounds the framework gives the core from a request's head: a body
// copied for the actions is refused 413 from its declared length, without
// waiting for it, and a body is held in memory up to MaxMemory (the cases
// below keep no temporary directory, so one that must go to a file cannot).
class Bounds : public ::testing::Test {
 protected:
  void serve(const cairn::Config& config) {
    app_ = std::make_unique<cairn::App>(config, cairn::Logger([this](std::string_view line) {
                                          const std::lock_guard lock(mu_);
                                          lines_ += std::string(line) + "\n";
                                        }));
    app_->Router<Hello>("/hello/:name");
    ASSERT_TRUE(app_->LoadViews().ok());
    auto listener = http::ListenTcp("127.0.0.1:0");
    ASSERT_TRUE(listener.ok()) << listener.error().message;
    port_ = listener->Port();
    server_ = std::thread([this, l = std::move(*listener)]() mutable {
      EXPECT_TRUE(app_->Serve(std::move(l)).ok());
    });
  }
  void TearDown() override {
    if (server_.joinable()) {
      app_->Shutdown();
      server_.join();
    }
  }
  std::string lines() {
    const std::lock_guard lock(mu_);
    return lines_;
  }

  testkit::TempDir dir_;
  std::unique_ptr<cairn::App> app_;
  std::thread server_;
  int port_ = 0;
  std::mutex mu_;
  std::string lines_;
};

cairn::Config devConfig(const testkit::TempDir& dir) {
  fs::create_directories(fs::path(dir.path()) / "views");
  cairn::Config config;
  config.viewsPath = (fs::path(dir.path()) / "views").string();
  config.runMode = "dev";
  config.copyRequestBody = true;
  return config;
}

TEST_F(Bounds, ABodyDeclaredLargerThanTheCopyBoundIs413AtOnce) {
  cairn::Config config = devConfig(dir_);
  config.maxCopyBodyBytes = 1000;
  serve(config);
  testkit::Client client(port_);
  client.Send(
      "POST /hello/x HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
      "Content-Length: 2000000\r\n\r\n");
  const auto start = std::chrono::steady_clock::now();
  const auto x = client.ReadUntilClosed(10s);  // the body time-out would be 30 s
  EXPECT_EQ(x.Statuses(), std::vector<int>{413}) << x.bytes;
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  // Within the bound, the same route still answers.
  const auto small = testkit::Fetch(port_, "POST", "/hello/x", std::string(1000, 'a'));
  EXPECT_EQ(small.status, 200);
}

TEST_F(Bounds, BodiesAreHeldInMemoryUpToMaxMemory) {
  struct Case {
    std::string what;
    uint64_t maxMemory;
    int status;
  };
  constexpr size_t kBody = size_t{2} << 20;  // more than the core keeps in memory on its own
  for (const Case& c :
       {Case{"within MaxMemory", 4u << 20, 200}, Case{"past MaxMemory", 64u << 10, 500}}) {
    SCOPED_TRACE(c.what);
    cairn::Config config = devConfig(dir_);
    config.maxCopyBodyBytes = 8u << 20;
    config.maxMemory = c.maxMemory;
    const std::string missing = dir_.path() + "/no-such-dir";
    ::setenv("TMPDIR", missing.c_str(), 1);
    serve(config);
    const auto answer = testkit::Fetch(port_, "POST", "/hello/x", std::string(kBody, 'b'));
    TearDown();
    ::unsetenv("TMPDIR");
    EXPECT_EQ(answer.status, c.status);
    if (c.status == 500) {
      // The answer says what went wrong; the log says why, and where.
      EXPECT_EQ(answer.body, "500 Internal Server Error: the server could not store the upload\n");
      EXPECT_NE(lines().find("[E] http: cannot store the body of POST /hello/x from 127.0.0.1:"),
                std::string::npos)
          << lines();
      EXPECT_NE(lines().find("temporary file: cannot create " + missing +
                             "/upload-XXXXXX: No such file or directory"),
                std::string::npos)
          << lines();
      EXPECT_NE(lines().find("| 500 | "), std::string::npos) << lines();
    }
  }
}

}  // namespace
