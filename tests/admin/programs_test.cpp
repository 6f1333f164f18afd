// The admin listener of every program, as a client of it sees it: started
// by ADMIN_BIND (and start-up refused for a bad one), live and ready, the
// program's requests counted by route template and status, and unready
// while its database is unreachable, while its tiles are still loading or
// once its graceful stop began.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "exposition.hpp"
#include "mosaic/jpeg.hpp"
#include "mosaic/picture.hpp"
#include "multipart_form.hpp"
#include "testkit.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Env = std::map<std::string, std::optional<std::string>>;

// How to start one program in a working directory of its own on `port`.
struct Program {
  const char* name;
  bool database;  // a post service
  // Fills the working directory and the environment.
  std::function<void(const fs::path& dir, int port, Env& env)> install;
  // A request on one of its routes, and the series it is counted in.
  const char* target;
  const char* series;
  const char* upload = nullptr;  // where a mosaic program takes its form
};

void PrintTo(const Program& program, std::ostream* out) {
  *out << program.name;
}

void writeFile(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

void postService(const fs::path&, int port, Env& env) {
  env["PORT"] = std::to_string(port);
  env["HOST"] = "127.0.0.1";
  env["QUILL_DSN"] = testkit::Dsn();
}

void quillMvc(const fs::path& dir, int port, Env& env) {
  writeFile(dir / "conf/app.conf",
            "appname = quill-mvc\nhttpaddr = 127.0.0.1\nhttpport = " + std::to_string(port) + "\n");
  env["QUILL_DSN"] = testkit::Dsn();
  env["CAIRN_RUNMODE"] = std::nullopt;
}

void tesselInject(const fs::path& dir, int port, Env& env) {
  fs::copy(fs::path(testkit::SourceDir()) / "tessel-inject/templates", dir / "templates",
           fs::copy_options::recursive);
  fs::create_directories(dir / "tiles");
  env["PORT"] = std::to_string(port);
  env["HOST"] = "127.0.0.1";
}

void tesselMvc(const fs::path& dir, int port, Env& env) {
  const fs::path src = fs::path(testkit::SourceDir()) / "tessel-mvc";
  fs::copy(src / "views", dir / "views", fs::copy_options::recursive);
  fs::copy(src / "static", dir / "static", fs::copy_options::recursive);
  writeFile(dir / "conf/app.conf", "appname = tessel-mvc\nhttpaddr = 127.0.0.1\nhttpport = " +
                                       std::to_string(port) + "\n");
  fs::create_directories(dir / "tiles");
  env["CAIRN_RUNMODE"] = std::nullopt;
}

const Program kPrograms[] = {
    {"quill-mux", true, postService, "/post/9000000000000000000",
     R"(http_requests_total{method="GET",route="/post/:id",code="404"})"},
    {"quill-inject", true, postService, "/post/9000000000000000000",
     R"(http_requests_total{method="GET",route="/post/:id",code="404"})"},
    {"quill-mvc", true, quillMvc, "/v1/post/9000000000000000000",
     R"(http_requests_total{method="GET",route="/v1/post/:id",code="200"})"},
    {"tessel-inject", false, tesselInject, "/",
     R"(http_requests_total{method="GET",route="/",code="200"})", "/mosaic"},
    {"tessel-mvc", false, tesselMvc, "/",
     R"(http_requests_total{method="GET",route="/",code="200"})", "/"},
};

// One program with its admin listener on a port of its own.
class Running {
 public:
  Running(const Program& program, const Env& extra = {},
          const std::function<void(const fs::path&)>& prepare = {})
      : port_(testkit::FreePort()), adminPort_(testkit::FreePort()) {
    while (adminPort_ == port_) {  // nothing listens on either yet
      adminPort_ = testkit::FreePort();
    }
    Env env;
    program.install(dir_.path(), port_, env);
    if (prepare) {
      prepare(dir_.path());
    }
    env["ADMIN_BIND"] = "127.0.0.1:" + std::to_string(adminPort_);
    for (auto& [key, value] : extra) {
      env[key] = value;
    }
    testkit::ProcessOptions options;
    options.cwd = dir_.path();
    options.env = std::move(env);
    process_ = std::make_unique<testkit::Process>(testkit::Binary(program.name), options);
  }

  bool Started() { return testkit::WaitForPort(port_) && testkit::WaitForPort(adminPort_); }
  testkit::Response Admin(const std::string& target) {
    return testkit::Fetch(adminPort_, "GET", target);
  }
  // Waits until /readyz answers `status`.
  bool ReadyzBecomes(int status, std::chrono::milliseconds timeout = 10s) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      if (Admin("/readyz").status == status) {
        return true;
      }
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  // /metrics once `settled` holds for its body, or the last page after
  // `timeout`: a request is counted, and a closed connection counted down,
  // a little after the client has its answer.
  testkit::Response MetricsWhen(const std::function<bool(const std::string&)>& settled,
                                std::chrono::milliseconds timeout = 10s) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    auto page = Admin("/metrics");
    while (!settled(page.body) && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(20ms);
      page = Admin("/metrics");
    }
    return page;
  }
  int port() const { return port_; }
  testkit::Process& process() { return *process_; }
  const fs::path dir() const { return dir_.path(); }

 private:
  testkit::TempDir dir_;
  int port_;
  int adminPort_;
  std::unique_ptr<testkit::Process> process_;
};

std::string programName(const ::testing::TestParamInfo<Program>& param) {
  std::string name = param.param.name;
  std::replace(name.begin(), name.end(), '-', '_');
  return name;
}

class AdminOfEveryProgram : public ::testing::TestWithParam<Program> {};

TEST_P(AdminOfEveryProgram, LiveReadyAndCountingRequestsByRoute) {
  Running p(GetParam());
  ASSERT_TRUE(p.Started()) << p.process().Stdout() << p.process().Stderr();
  const auto health = p.Admin("/healthz");
  // A program that did not answer at all says why on its standard error
  // (its ports taken by another process meanwhile, a failed start).
  ASSERT_EQ(health.status, 200) << p.process().Stdout() << p.process().Stderr();
  EXPECT_EQ(health.body, "ok\n");
  EXPECT_TRUE(p.ReadyzBecomes(200)) << p.Admin("/readyz").body;

  EXPECT_NE(testkit::Fetch(p.port(), "GET", GetParam().target).status, 0);
  EXPECT_NE(testkit::Fetch(p.port(), "GET", GetParam().target).status, 0);
  testkit::Fetch(p.port(), "GET", "/no/such/route/at/all");
  testkit::Client idle(p.port());  // open while the page is built
  ASSERT_TRUE(idle.Request("GET", "/no/such/route/at/all").has_value());
  const auto counted = [](const std::string& body) {
    return admintest::SampleOf(body, GetParam().series) == "2" &&
           body.find(R"(route="unmatched",code="404"} 2)") != std::string::npos &&
           admintest::SampleOf(body, "http_open_connections") == "1";
  };
  const auto metrics = p.MetricsWhen(counted);
  EXPECT_EQ(metrics.status, 200);
  EXPECT_EQ(metrics.headers.Get("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_EQ(admintest::SampleOf(metrics.body, GetParam().series), "2") << metrics.body;
  EXPECT_NE(metrics.body.find(R"(route="unmatched",code="404"} 2)"), std::string::npos)
      << metrics.body;
  EXPECT_EQ(admintest::SampleOf(metrics.body, "http_open_connections"), "1") << metrics.body;
  EXPECT_NE(metrics.body.find("# TYPE http_request_duration_seconds histogram"), std::string::npos);
  EXPECT_NE(metrics.body.find("# TYPE http_open_connections gauge"), std::string::npos);
  EXPECT_EQ(metrics.body.find("# TYPE db_statements_in_flight gauge") != std::string::npos,
            GetParam().database);
  // The program's own routes are as they were: no admin route there.
  EXPECT_NE(testkit::Fetch(p.port(), "GET", "/metrics").status, 200);
}

TEST_P(AdminOfEveryProgram, ABadAddressStopsStartUp) {
  Running p(GetParam(), {{"ADMIN_BIND", "127.0.0.1:not-a-port"}});
  const auto status = p.process().Wait(10s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 1);
  EXPECT_NE((p.process().Stdout() + p.process().Stderr()).find("ADMIN_BIND: "), std::string::npos)
      << p.process().Stdout() << p.process().Stderr();
}

INSTANTIATE_TEST_SUITE_P(Programs, AdminOfEveryProgram, ::testing::ValuesIn(kPrograms),
                         programName);

class AdminOfPostService : public ::testing::TestWithParam<Program> {};

// A server that refuses connections: nothing listens on port 1.
TEST_P(AdminOfPostService, UnreadyWhileTheDatabaseIsUnreachable) {
  const std::string dsn =
      "host=127.0.0.1 port=1 user=nobody dbname=nothing sslmode=disable connect_timeout=2";
  Running p(GetParam(), {{"QUILL_DSN", dsn}});
  ASSERT_TRUE(p.Started()) << p.process().Stderr();
  const auto ready = p.Admin("/readyz");
  EXPECT_EQ(ready.status, 503);
  EXPECT_EQ(ready.body.rfind("not ready: database: ", 0), 0U) << ready.body;
  EXPECT_EQ(p.Admin("/healthz").status, 200);
}

INSTANTIATE_TEST_SUITE_P(Programs, AdminOfPostService,
                         ::testing::Values(kPrograms[0], kPrograms[1], kPrograms[2]), programName);

TEST(AdminOfQuillMux, UnreadyOnceAGracefulStopBegan) {
  Running p(kPrograms[0]);
  ASSERT_TRUE(p.Started()) << p.process().Stdout() << p.process().Stderr();
  ASSERT_TRUE(p.ReadyzBecomes(200));
  // A request whose body never completes keeps the stop draining.
  testkit::Client busy(p.port());
  busy.Send("POST /post HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n{\"content\":");
  // The server holds that connection before the signal comes.
  const auto open = p.MetricsWhen([](const std::string& body) {
    return admintest::SampleOf(body, "http_open_connections") == "1";
  });
  ASSERT_EQ(admintest::SampleOf(open.body, "http_open_connections"), "1") << open.body;
  p.process().Signal(SIGINT);
  EXPECT_TRUE(p.ReadyzBecomes(503));
  EXPECT_EQ(p.Admin("/readyz").body, "not ready: stopping\n");
  EXPECT_EQ(p.Admin("/healthz").status, 200);  // still serving what it has
  busy.Send(std::string(100, ' '));
  EXPECT_TRUE(p.process().Wait(10s).has_value());
}

class AdminOfMosaicProgram : public ::testing::TestWithParam<Program> {};

// A JPEG of one colour.
std::string jpegPicture(int width, int height) {
  mosaic::Picture p(mosaic::Rect{0, 0, width, height});
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      uint8_t* px = p.At(x, y);
      px[0] = 200;
      px[1] = 100;
      px[2] = 50;
      px[3] = 255;
    }
  }
  auto bytes = mosaic::EncodeJpeg(p);
  EXPECT_TRUE(bytes.ok());
  return bytes.ok() ? *bytes : std::string();
}

testkit::Response postMosaic(int port, const std::string& target) {
  const std::string body =
      testkit::MultipartBody({{"tile_size", "10"}, {"image", jpegPicture(40, 30), "a.jpg"}});
  return testkit::Fetch(port, "POST", target, body, {{"Content-Type", testkit::MultipartType()}});
}

// The loader blocks opening a FIFO in the tiles directory until someone
// writes to it: loading lasts exactly as long as the test wants.
TEST_P(AdminOfMosaicProgram, UnreadyUntilTheTilesHaveLoadedThenCountingJobs) {
  Running p(GetParam(), {}, [](const fs::path& dir) {
    ASSERT_EQ(::mkfifo((dir / "tiles/000-fifo").c_str(), 0600), 0);
  });
  ASSERT_TRUE(p.Started()) << p.process().Stdout() << p.process().Stderr();
  ASSERT_TRUE(p.process().WaitForOutput("Start populating tiles db ..."));
  const auto loading = p.Admin("/readyz");
  EXPECT_EQ(loading.status, 503);
  EXPECT_EQ(loading.body, "not ready: loading tiles (0 so far)\n");

  // Opened without blocking, tried until the loader has it open for
  // reading (ENXIO until then), so a loader that never opens it fails the
  // test instead of hanging it.
  int fd = -1;
  for (int i = 0; i < 600 && fd < 0; ++i) {
    fd = ::open((p.dir() / "tiles/000-fifo").c_str(), O_WRONLY | O_NONBLOCK);
    if (fd < 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  ASSERT_GE(fd, 0) << "the tile loader never opened the FIFO";
  ::close(fd);
  EXPECT_TRUE(p.ReadyzBecomes(200)) << p.Admin("/readyz").body;

  EXPECT_EQ(postMosaic(p.port(), GetParam().upload).status, 200);
  const std::string requests = std::string(R"(http_requests_total{method="POST",route=")") +
                               GetParam().upload + R"(",code="200"})";
  const std::string page = p.MetricsWhen([&](const std::string& body) {
                              return admintest::SampleOf(body, requests) == "1" &&
                                     admintest::SampleOf(body, "mosaic_jobs_in_flight") == "0";
                            }).body;
  EXPECT_EQ(admintest::SampleOf(page, "mosaic_job_duration_seconds_count"), "1") << page;
  EXPECT_EQ(admintest::SampleOf(page, "mosaic_jobs_in_flight"), "0");
  EXPECT_EQ(admintest::SampleOf(page, "mosaic_tiles_loaded"), "0");  // the FIFO is no picture
  // A mosaic that placed no tile leaves nothing in the tile cache.
  EXPECT_EQ(admintest::SampleOf(page, "mosaic_tile_cache_bytes"), "0") << page;
  // Nothing waits for the pool; the finished mosaic is kept for its link.
  EXPECT_EQ(admintest::SampleOf(page, "mosaic_jobs_waiting"), "0") << page;
  EXPECT_GT(std::atof(admintest::SampleOf(page, "mosaic_kept_bytes").c_str()), 0) << page;
  EXPECT_EQ(admintest::SampleOf(page, requests), "1") << page;
}

INSTANTIATE_TEST_SUITE_P(Programs, AdminOfMosaicProgram,
                         ::testing::Values(kPrograms[3], kPrograms[4]), programName);

}  // namespace
