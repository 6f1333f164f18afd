// The time-outs bound what a client does, never what the server does for it:
// with every time-out at 200 ms, a database that answers slowly and mosaic
// work that takes longer still end in their normal answers.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "mosaic/jpeg.hpp"
#include "mosaic/picture.hpp"
#include "multipart_form.hpp"
#include "programs.hpp"
#include "tcp_proxy.hpp"
#include "testkit.hpp"

namespace hostile {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const Env kShortTimeOuts = {{"HTTP_HEAD_TIMEOUT", "200ms"},
                            {"HTTP_IDLE_TIMEOUT", "200ms"},
                            {"HTTP_BODY_TIMEOUT", "200ms"},
                            {"HTTP_SEND_TIMEOUT", "200ms"}};

std::chrono::milliseconds since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

// The test database's connection string with host and port replaced.
std::string dsnThrough(int port) {
  std::string out = "host=127.0.0.1 port=" + std::to_string(port);
  const std::string base = testkit::Dsn();
  size_t at = 0;
  while (at < base.size()) {
    size_t end = base.find(' ', at);
    end = end == std::string::npos ? base.size() : end;
    const std::string kv = base.substr(at, end - at);
    if (!kv.empty() && kv.rfind("host=", 0) != 0 && kv.rfind("port=", 0) != 0) {
      out += " " + kv;
    }
    at = end + 1;
  }
  return out;
}

TEST(LongWork, ADatabaseSlowerThanEveryTimeOutStillGetsItsAnswer) {
  const char* pgPort = std::getenv("QT_TEST_PGPORT");
  ASSERT_NE(pgPort, nullptr) << "QT_TEST_PGPORT is not set: run the tests through scripts/test";
  TcpProxy proxy(std::atoi(pgPort));
  Env env = kShortTimeOuts;
  env["QUILL_DSN"] = dsnThrough(proxy.port());
  env["QUILL_EVENT_LOOPS"] = "1";  // one loop: the connection opened below serves the next request
  Running s(ProgramNamed("quill-mux"), env);
  ASSERT_TRUE(s.ready()) << s.Output();
  ASSERT_EQ(testkit::Fetch(s.port(), "GET", "/post/999999999").status, 404) << s.Output();

  proxy.SetDelay(700ms);
  const auto start = Clock::now();
  const auto r = testkit::Fetch(s.port(), "GET", "/post/999999999");
  EXPECT_EQ(r.status, 404) << r.body;
  EXPECT_GE(since(start), 600ms);  // the wait did outlast the time-outs
}

std::string gradientJpeg(int width, int height, int seed) {
  mosaic::Picture picture(mosaic::Rect{0, 0, width, height});
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      uint8_t* p = picture.At(x, y);
      p[0] = static_cast<uint8_t>(x * 255 / width + seed);
      p[1] = static_cast<uint8_t>(y * 255 / height);
      p[2] = static_cast<uint8_t>(128 + seed * 7);
      p[3] = 255;
    }
  }
  auto encoded = mosaic::EncodeJpeg(picture);
  EXPECT_TRUE(encoded.ok());
  return encoded.ok() ? *encoded : std::string();
}

TEST(LongWork, AMosaicSlowerThanEveryTimeOutStillGetsItsPage) {
  std::map<std::string, std::string> files;
  for (int i = 0; i < 12; ++i) {
    files["tiles/tile" + std::to_string(i) + ".jpg"] = gradientJpeg(40, 40, i * 20);
  }
  Running s(ProgramNamed("tessel-inject"), kShortTimeOuts, files);
  ASSERT_TRUE(s.ready()) << s.Output();
  ASSERT_TRUE(s.process().WaitForOutput("Finished populating tiles db.")) << s.Output();

  // Tile size 4 at twice the picture's size with tiles repeated: 750,000
  // blocks, all filled, and a 48-megapixel mosaic to encode.
  const std::string body =
      testkit::MultipartBody({{"tile_size", "4"},
                              {"scale", "2"},
                              {"repeat_distance", "0"},
                              {"image", gradientJpeg(4000, 3000, 0), "big.jpg"}});
  const auto start = Clock::now();
  const auto r = testkit::Fetch(s.port(), "POST", "/mosaic", body,
                                {{"Content-Type", testkit::MultipartType()}});
  EXPECT_EQ(r.status, 200) << r.body.substr(0, 300);
  EXPECT_NE(r.body.find("data:image/jpeg;base64,"), std::string::npos);
  EXPECT_GE(since(start), 400ms);  // the work did outlast the time-outs
}

// The Threads line of a process's /proc status.
int threadsOf(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Threads:", 0) == 0) {
      return std::atoi(line.c_str() + 8);
    }
  }
  return -1;
}

// Mosaics are made on the mosaic pool: with two workers, six slow uploads
// at once run two at a time, and no loop thread is held by one (the loop
// pool never grows for them), so the process never has more threads than
// at rest plus two jobs' own tasks; a page asked for meanwhile is served.
TEST(LongWork, MosaicsRunOnTheirPoolAndTheLoopsStayFree) {
  std::map<std::string, std::string> files;
  for (int i = 0; i < 12; ++i) {
    files["tiles/tile" + std::to_string(i) + ".jpg"] = gradientJpeg(40, 40, i * 20);
  }
  // The last two wait for two rounds of mosaics: on a slow or busy machine
  // longer than the default queue time-out, which is not what this tests.
  Running s(ProgramNamed("tessel-inject"), {{"TESSEL_JOBS", "2"}, {"TESSEL_QUEUE_TIMEOUT", "600"}},
            files);
  ASSERT_TRUE(s.ready()) << s.Output();
  ASSERT_TRUE(s.process().WaitForOutput("Finished populating tiles db.")) << s.Output();
  ASSERT_EQ(testkit::Fetch(s.port(), "GET", "/").status, 200);
  const int atRest = threadsOf(s.process().pid());
  ASSERT_GT(atRest, 0);

  // Tile size 8 at twice the size, tiles repeated: each a few hundred
  // thousand blocks.
  const std::string body =
      testkit::MultipartBody({{"tile_size", "8"},
                              {"scale", "2"},
                              {"repeat_distance", "0"},
                              {"image", gradientJpeg(4000, 3000, 0), "big.jpg"}});
  std::atomic<int> inFlight{6};
  std::vector<int> statuses(6);
  std::vector<std::thread> uploads;
  for (size_t i = 0; i < statuses.size(); ++i) {
    uploads.emplace_back([&, i] {
      statuses[i] = testkit::Fetch(s.port(), "POST", "/mosaic", body,
                                   {{"Content-Type", testkit::MultipartType()}})
                        .status;
      --inFlight;
    });
  }
  int most = atRest;
  int pageWhileBusy = 0;
  while (inFlight > 0) {
    most = std::max(most, threadsOf(s.process().pid()));
    if (pageWhileBusy == 0 && inFlight == 6) {
      pageWhileBusy = testkit::Fetch(s.port(), "GET", "/").status;
    }
    std::this_thread::sleep_for(2ms);
  }
  for (std::thread& t : uploads) {
    t.join();
  }
  EXPECT_EQ(statuses, std::vector<int>(6, 200));
  EXPECT_EQ(pageWhileBusy, 200);
  // Each job: four quadrant workers, the combining task and up to four
  // copying tasks.
  EXPECT_LE(most, atRest + 2 * 9) << "at rest " << atRest;
  EXPECT_GT(most, atRest) << "the mosaics ran while the threads were counted";
}

}  // namespace
}  // namespace hostile
