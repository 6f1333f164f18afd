// Clients that are slow on purpose, against programs started with time-outs
// of a few hundred milliseconds: a head that trickles in, a connection left
// idle, a body that stops, a response that is never read; and the bound on
// open connections. The core is shared, so two programs stand for all:
// quill-inject (its public/ folder serves the large file) and quill-mux.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "programs.hpp"
#include "testkit.hpp"

namespace hostile {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr size_t kLargeFileBytes = 32u << 20;  // far more than the sockets' buffers hold

std::chrono::milliseconds since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

class SlowClients : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ =
        std::make_unique<Running>(ProgramNamed("quill-inject"),
                                  Env{{"HTTP_HEAD_TIMEOUT", "600ms"},
                                      {"HTTP_IDLE_TIMEOUT", "300ms"},
                                      {"HTTP_BODY_TIMEOUT", "300ms"},
                                      {"HTTP_SEND_TIMEOUT", "300ms"}},
                                  std::map<std::string, std::string>{
                                      {"public/large.bin", std::string(kLargeFileBytes, 'z')}});
  }
  static void TearDownTestSuite() { server_.reset(); }
  void SetUp() override { ASSERT_TRUE(server_->ready()) << server_->Output(); }
  static int port() { return server_->port(); }

  static inline std::unique_ptr<Running> server_;
};

TEST_F(SlowClients, AHeadThatTricklesInIsAnswered408AtItsTimeOut) {
  testkit::Client c(port());
  const auto start = Clock::now();
  c.Send("GET /post/0 HTTP/1.1\r\nHost: x\r\nX-Slow: ");
  // A byte every 50 ms: never idle for long, but the head never ends.
  while (!c.WaitReadable(50ms) && since(start) < 5s) {
    c.Send("a");
  }
  const auto x = c.ReadUntilClosed(3s);
  EXPECT_EQ(x.Statuses(), std::vector<int>{408}) << x.bytes;
  EXPECT_EQ(x.bytes.rfind("HTTP/1.1 408 Request Timeout\r\n", 0), 0u) << x.bytes;
  EXPECT_TRUE(x.closed);
  const auto took = since(start);
  EXPECT_GE(took, 500ms);
  EXPECT_LE(took, 4s);
}

TEST_F(SlowClients, AnIdleKeepAliveConnectionIsClosedWithoutAnAnswer) {
  testkit::Client c(port());
  const auto first = c.Request("GET", "/post/0");
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->status, 404);
  const auto x = c.ReadUntilClosed(5s);
  EXPECT_TRUE(x.closed);
  EXPECT_EQ(x.bytes, "");
  EXPECT_GE(x.elapsed, 200ms);
  EXPECT_LE(x.elapsed, 3s);
}

TEST_F(SlowClients, AConnectionThatNeverSendsIsClosedWithoutAnAnswer) {
  testkit::Client c(port());
  const auto x = c.ReadUntilClosed(5s);
  EXPECT_TRUE(x.closed);
  EXPECT_EQ(x.bytes, "");
  EXPECT_LE(x.elapsed, 3s);
}

TEST_F(SlowClients, ABodyThatStopsIsAnswered408OrClosed) {
  testkit::Client c(port());
  c.Send(
      "POST /post HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
      "Content-Length: 100\r\n\r\n{\"content\": \"");
  const auto x = c.ReadUntilClosed(5s);
  EXPECT_TRUE(x.closed);
  EXPECT_LE(x.elapsed, 3s);
  EXPECT_TRUE(x.Statuses().empty() || x.Statuses() == std::vector<int>{408}) << x.bytes;
}

TEST_F(SlowClients, ABodyThatKeepsComingIsReadPastEveryTimeOut) {
  // Ten pieces 100 ms apart: each gap is within the body time-out, the
  // whole body takes longer than the head time-out.
  std::string body = "{\"content\": \"slow but steady\", \"author\": \"hostile-";
  body += std::string(90 - body.size(), 'x') + "\"}";
  body.resize(100, ' ');
  testkit::Client c(port());
  c.Send(
      "POST /post HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
      "Content-Length: 100\r\n\r\n");
  for (size_t at = 0; at < body.size(); at += 10) {
    std::this_thread::sleep_for(100ms);
    c.Send(body.substr(at, 10));
  }
  const auto r = c.Read(false, 5s);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 200) << r->body;
}

TEST_F(SlowClients, AClientThatReadsNothingOfItsResponseIsDropped) {
  testkit::Client c(port());
  c.Send("GET /large.bin HTTP/1.1\r\nHost: x\r\n\r\n");
  std::this_thread::sleep_for(1500ms);
  const auto x = c.ReadUntilClosed(10s);
  EXPECT_TRUE(x.closed);
  EXPECT_LT(x.bytes.size(), kLargeFileBytes);
  // The others are served meanwhile and after.
  EXPECT_EQ(testkit::Fetch(port(), "GET", "/post/0").status, 404);
}

TEST_F(SlowClients, AClientThatReadsSlowlyButSteadilyGetsTheWholeResponse) {
  testkit::Client c(port());
  c.Send("GET /large.bin HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  std::string got;
  const auto start = Clock::now();
  while (!c.peerClosed() && since(start) < 20s) {
    got += c.ReadAtMost(2u << 20, 1s);
    std::this_thread::sleep_for(100ms);
  }
  const auto responses = testkit::ParseResponses(got);
  ASSERT_EQ(responses.size(), 1u) << got.substr(0, 200);
  EXPECT_EQ(responses[0].status, 200);
  EXPECT_EQ(responses[0].body.size(), kLargeFileBytes);
}

// A POST or PUT whose body stalls half-way is answered 408 by the core and
// never reaches the handler: nothing is stored or changed, and the log has
// no line that claims another status.
TEST(StalledBodies, StoreAndChangeNothingInAnyPostService) {
  // A schema of its own: the other suites' posts do not change its count.
  ASSERT_TRUE(testkit::EnsurePostsTable("stalled_test"));
  const auto existing = testkit::Sql(
      "insert into stalled_test.posts (content, author) values ('kept', 'stalled-put') "
      "returning id");
  ASSERT_EQ(existing.size(), 1u);
  const struct {
    const char* program;
    std::string collection;
  } services[] = {{"quill-mux", "/post"}, {"quill-inject", "/post"}, {"quill-mvc", "/v1/post"}};
  for (const auto& service : services) {
    Running s(ProgramNamed(service.program),
              {{"HTTP_BODY_TIMEOUT", "300ms"},
               {"QUILL_DSN", testkit::Dsn() + " options='-csearch_path=stalled_test'"}});
    ASSERT_TRUE(s.ready()) << s.Output();
    const auto rowsBefore = testkit::Sql("select count(*) from stalled_test.posts");
    const std::string body = "{\"content\": \"never\", \"author\": \"stalled\"}";
    for (const auto& [method, target] : std::vector<std::pair<std::string, std::string>>{
             {"POST", service.collection}, {"PUT", service.collection + "/" + existing[0]}}) {
      testkit::Client c(s.port());
      c.Send(method + " " + target + " HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n" +
             "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
             body.substr(0, body.size() / 2));
      const auto x = c.ReadUntilClosed(5s);
      EXPECT_EQ(x.Statuses(), std::vector<int>{408}) << service.program << " " << method;
      EXPECT_TRUE(x.closed);
    }
    EXPECT_EQ(testkit::Sql("select count(*) from stalled_test.posts"), rowsBefore)
        << service.program;
    EXPECT_EQ(testkit::Sql("select content from stalled_test.posts where id = " + existing[0]),
              std::vector<std::string>{"kept"})
        << service.program;
    EXPECT_EQ(testkit::Fetch(s.port(), "GET", s.program().probeTarget).status,
              s.program().probeStatus);
    for (const char* claimed :
         {"Returning 200", "Completed 200", "Completed 400", "Called Post", "Called Put"}) {
      EXPECT_EQ(s.Output().find(claimed), std::string::npos) << service.program << "\n"
                                                             << s.Output();
    }
  }
}

// An upload that stalls half-way is answered 408 before the mosaic handler
// runs: no form is read, no mosaic is made.
TEST(StalledBodies, AnUploadThatStallsNeverReachesTheMosaic) {
  const std::string part =
      "--b\r\nContent-Disposition: form-data; name=\"tile_size\"\r\n\r\n20\r\n"
      "--b\r\nContent-Disposition: form-data; name=\"image\"; filename=\"a.jpg\"\r\n"
      "Content-Type: image/jpeg\r\n\r\n\xff\xd8\xff";
  const struct {
    const char* program;
    const char* target;
  } programs[] = {{"tessel-inject", "/mosaic"}, {"tessel-mvc", "/"}};
  for (const auto& p : programs) {
    Running s(ProgramNamed(p.program), {{"HTTP_BODY_TIMEOUT", "300ms"}});
    ASSERT_TRUE(s.ready()) << s.Output();
    testkit::Client c(s.port());
    c.Send(std::string("POST ") + p.target +
           " HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary=b\r\n"
           "Content-Length: 100000\r\n\r\n" +
           part);
    const auto x = c.ReadUntilClosed(5s);
    EXPECT_EQ(x.Statuses(), std::vector<int>{408}) << p.program << " " << x.bytes;
    EXPECT_TRUE(x.closed);
    EXPECT_EQ(testkit::Fetch(s.port(), "GET", s.program().probeTarget).status,
              s.program().probeStatus);
    for (const char* handlerLine : {"f -> ", "tile_size"}) {
      EXPECT_EQ(s.Output().find(handlerLine), std::string::npos) << p.program << "\n" << s.Output();
    }
  }
}

TEST(HeadTimeOut, CountsFromTheHeadsFirstByteNotFromTheConnection) {
  Running s(ProgramNamed("quill-mux"),
            {{"HTTP_HEAD_TIMEOUT", "400ms"}, {"HTTP_IDLE_TIMEOUT", "5s"}});
  ASSERT_TRUE(s.ready()) << s.Output();
  testkit::Client c(s.port());
  // Silent for longer than the head time-out, then a prompt head.
  EXPECT_FALSE(c.WaitReadable(800ms));
  const auto first = c.Request("GET", "/post/0");
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->status, 404);
  // The same after a response: waiting for the next request is idle time.
  EXPECT_FALSE(c.WaitReadable(800ms));
  const auto second = c.Request("GET", "/post/0");
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->status, 404);
}

TEST(ConnectionBound, BeyondTheBoundANewConnectionGets503AndTheOthersAreServedOn) {
  Running s(ProgramNamed("quill-mux"), {{"HTTP_MAX_CONNECTIONS", "4"}});
  ASSERT_TRUE(s.ready()) << s.Output();
  std::vector<std::unique_ptr<testkit::Client>> open;
  for (int i = 0; i < 4; ++i) {
    open.push_back(std::make_unique<testkit::Client>(s.port()));
    const auto r = open.back()->Request("GET", "/post/0");
    ASSERT_TRUE(r.has_value()) << "connection " << i;
    EXPECT_EQ(r->status, 404);
  }
  {
    testkit::Client fifth(s.port());
    const auto x = fifth.ReadUntilClosed(3s);
    ASSERT_EQ(x.Statuses(), std::vector<int>{503}) << x.bytes;
    EXPECT_FALSE(x.responses[0].headers.Get("Retry-After").empty()) << x.bytes;
    EXPECT_TRUE(x.closed);
    EXPECT_LT(x.elapsed, 1s);
  }
  for (size_t i = 0; i < open.size(); ++i) {
    const auto r = open[i]->Request("GET", "/post/0");
    ASSERT_TRUE(r.has_value()) << "connection " << i;
    EXPECT_EQ(r->status, 404);
  }
  // A place that frees up is given to the next connection.
  open.pop_back();
  int status = 0;
  for (const auto start = Clock::now(); status != 404 && since(start) < 3s;) {
    status = testkit::Fetch(s.port(), "GET", "/post/0").status;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(status, 404);
}

}  // namespace
}  // namespace hostile
