// What an operator reads in each program's log for the answers the core
// gives on its own: a body that ends early (400) or stalls (408) shows its
// framework's lines with the status sent, a trickled body's start line comes
// as soon as its head is in and the time reported counts the upload, and a
// request refused before its head was complete leaves one line on the error
// log, saying what and from where. One program per framework and both
// mosaic programs, on the same core.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <regex>
#include <string>
#include <thread>

#include "programs.hpp"
#include "testkit.hpp"

namespace hostile {
namespace {

using namespace std::chrono_literals;

// A program's request lines, as patterns: `%S` stands for the status, the
// pattern's one group is the time reported.
struct LogShape {
  std::string program;
  std::string target;     // where the test posts its bodies
  std::string startLine;  // empty: the framework has none (cairn writes one line at the end)
  std::string endLine;
  bool onStderr;
  std::string getLine;  // a line of a GET of the program's probe target
  friend void PrintTo(const LogShape& shape, std::ostream* os) { *os << shape.program; }
};

const std::vector<LogShape>& shapes() {
  static const std::vector<LogShape> all = {
      {"quill-mux", "/post", R"(\] Started POST "/post" from 127\.0\.0\.1:\d+)",
       R"(\] Returning %S in (\S+))", true, R"(\] Started GET "/post/0" from)"},
      {"quill-inject", "/post", R"(\[varnel\] Started POST /post for 127\.0\.0\.1:\d+)",
       R"(\[varnel\] Completed %S [A-Za-z ]+ in (\S+))", false,
       R"(\[varnel\] Started GET /post/0 for)"},
      {"quill-mvc", "/v1/post", "",
       R"(\[D\] \| 127\.0\.0\.1:\d+ \| %S \| (\S+) \| match \| POST /v1/post r:/v1/post)", false,
       R"(\| 200 \| \S+ \| match \| GET /docs r:/docs)"},
      {"tessel-inject", "/mosaic", R"(\[varnel\] Started POST /mosaic for 127\.0\.0\.1:\d+)",
       R"(\[varnel\] Completed %S [A-Za-z ]+ in (\S+))", false, R"(\[varnel\] Started GET / for)"},
      {"tessel-mvc", "/", "", R"(\[D\] \| 127\.0\.0\.1:\d+ \| %S \| (\S+) \| match \| POST / r:/)",
       false, R"(\| 200 \| \S+ \| match \| GET / r:/)"},
  };
  return all;
}

std::regex withStatus(const std::string& pattern, int status) {
  std::string p = pattern;
  p.replace(p.find("%S"), 2, std::to_string(status));
  return std::regex(p);
}

// The log of one program from a point on, to look for one request's lines.
class LogFrom {
 public:
  LogFrom(Running& server, bool onStderr)
      : server_(server), onStderr_(onStderr), from_(text().size()) {}

  std::string Text() const { return text().substr(from_); }
  // Waits until `pattern` matches; the first group of the match, or
  // nullopt.
  std::optional<std::string> WaitFor(const std::regex& pattern,
                                     std::chrono::milliseconds timeout = 5s) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    do {
      std::smatch m;
      const std::string t = Text();
      if (std::regex_search(t, m, pattern)) {
        return m.size() > 1 ? m[1].str() : std::string();
      }
      std::this_thread::sleep_for(10ms);
    } while (std::chrono::steady_clock::now() < deadline);
    return std::nullopt;
  }

 private:
  std::string text() const {
    return onStderr_ ? server_.process().Stderr() : server_.process().Stdout();
  }
  Running& server_;
  bool onStderr_;
  size_t from_;
};

std::string postHead(const std::string& target, size_t length) {
  return "POST " + target + " HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n" +
         "Content-Length: " + std::to_string(length) + "\r\n\r\n";
}

// Elapsed texts of a second or more are written in seconds: "1.02s", "1m2s".
bool atLeastASecond(const std::string& elapsed) {
  return std::regex_match(elapsed, std::regex(R"((\d+m)?[0-9.]+s)")) &&
         !std::regex_match(elapsed, std::regex(R"([0-9.]+(ns|µs|ms))"));
}

class CoreAnswersInTheLog : public ::testing::TestWithParam<LogShape> {
 protected:
  void SetUp() override {
    server_ = std::make_unique<Running>(ProgramNamed(GetParam().program),
                                        Env{{"HTTP_BODY_TIMEOUT", "300ms"}});
    ASSERT_TRUE(server_->ready()) << server_->Output();
  }
  LogFrom log() { return LogFrom(*server_, GetParam().onStderr); }

  std::unique_ptr<Running> server_;
};

TEST_P(CoreAnswersInTheLog, ABodyThatEndsEarlyOrStallsIsLoggedWithTheStatusSent) {
  const LogShape& shape = GetParam();
  struct Case {
    std::string what;
    bool endsEarly;  // else it stalls
    int status;
  };
  for (const Case& c : {Case{"ends early", true, 400}, Case{"stalls", false, 408}}) {
    SCOPED_TRACE(c.what);
    const LogFrom from = log();
    testkit::Client client(server_->port());
    client.Send(postHead(shape.target, 100) + "{\"content\":");
    if (c.endsEarly) {
      client.ShutdownWrite();
    }
    const auto x = client.ReadUntilClosed(5s);
    ASSERT_EQ(x.Statuses(), std::vector<int>{c.status}) << x.bytes;
    if (!shape.startLine.empty()) {
      EXPECT_TRUE(from.WaitFor(std::regex(shape.startLine))) << from.Text();
    }
    EXPECT_TRUE(from.WaitFor(withStatus(shape.endLine, c.status))) << from.Text();
  }
}

TEST_P(CoreAnswersInTheLog, ATrickledBodyIsStartedAtItsHeadAndTimedWithItsUpload) {
  const LogShape& shape = GetParam();
  const LogFrom from = log();
  const std::string body = R"({"content":"trickled","author":"slowly"})";
  testkit::Client client(server_->port());
  const auto start = std::chrono::steady_clock::now();
  client.Send(postHead(shape.target, body.size()) + body.substr(0, 5));
  if (!shape.startLine.empty()) {
    // Before the last byte has been sent.
    EXPECT_TRUE(from.WaitFor(std::regex(shape.startLine), 3s)) << from.Text();
  }
  // A byte every 100 ms (within the body time-out) until a second has passed.
  for (size_t i = 5; i + 1 < body.size(); ++i) {
    if (std::chrono::steady_clock::now() - start < 1100ms) {
      std::this_thread::sleep_for(100ms);
    }
    client.Send(body.substr(i, 1));
  }
  std::this_thread::sleep_for(100ms);
  client.Send(body.substr(body.size() - 1));
  const auto answer = client.Read(false, 10s);
  ASSERT_TRUE(answer.has_value());
  const auto elapsed = from.WaitFor(withStatus(shape.endLine, answer->status));
  ASSERT_TRUE(elapsed) << from.Text();
  EXPECT_TRUE(atLeastASecond(*elapsed)) << "reported " << *elapsed << "\n" << from.Text();
  // The next request on the connection, without a body, is logged as any.
  if (answer->headers.Get("Connection") != "close") {
    const auto next = client.Request("GET", ProgramNamed(shape.program).probeTarget);
    ASSERT_TRUE(next.has_value());
    EXPECT_TRUE(from.WaitFor(std::regex(shape.getLine))) << from.Text();
  }
}

TEST_P(CoreAnswersInTheLog, ARequestRefusedBeforeItsHeadWasCompleteLeavesOneErrorLine) {
  struct Case {
    std::string what;
    std::string bytes;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"malformed", "NOT A REQUEST\r\n\r\n", R"(400 Bad Request \(malformed request\))"},
      {"no Host", "GET / HTTP/1.1\r\n\r\n", R"(400 Bad Request \(missing Host header\))"},
      {"line too long", "GET /" + std::string(9000, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n",
       R"(414 Request URI Too Long \(request line too long\))"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const LogFrom out(*server_, false);
    const LogFrom err(*server_, true);
    const auto x = testkit::RawExchange(server_->port(), c.bytes);
    ASSERT_EQ(x.responses.size(), 1u) << x.bytes;
    const std::regex line("http: refused a request from 127\\.0\\.0\\.1:\\d+: " + c.line);
    const bool found = GetParam().program == "quill-mux" ? err.WaitFor(line).has_value()
                                                         : out.WaitFor(line).has_value();
    EXPECT_TRUE(found) << server_->Output();
  }
}

// A body is held in memory up to the program's own bound (tessel-inject's
// 10 MiB of a form, a post service's body bound), so without a temporary
// directory only a body past it fails; that one is answered with what went
// wrong, and the log says why and where.
TEST(BodiesInMemory, UpToTheProgramsBoundAndABodyThatCannotBeStoredSaysWhy) {
  testkit::TempDir dir;
  const std::string missing = dir.path() + "/no-such-dir";
  struct Case {
    std::string program;
    Env env;
    std::string target;
    size_t bytes;
    bool stored;
  };
  const std::vector<Case> cases = {
      {"quill-mux", {{"QUILL_MAX_BODY_BYTES", "3000000"}}, "/post", 2'200'000, true},
      {"quill-inject", {{"QUILL_MAX_BODY_BYTES", "3000000"}}, "/post", 2'200'000, true},
      {"tessel-inject", {}, "/mosaic", 2'200'000, true},
      {"tessel-inject", {}, "/mosaic", 11'000'000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program + " " + std::to_string(c.bytes));
    Env env = c.env;
    env["TMPDIR"] = missing;
    Running server(ProgramNamed(c.program), env);
    ASSERT_TRUE(server.ready()) << server.Output();
    const std::string body = "{\"content\":\"" + std::string(c.bytes, 'x') + "\"}";
    const auto answer = testkit::Fetch(server.port(), "POST", c.target, body,
                                       {{"Content-Type", "application/json"}});
    const std::string why = "http: cannot store the body of POST " + c.target + " from 127.0.0.1:";
    if (c.stored) {
      EXPECT_NE(answer.status, 0);
      EXPECT_EQ(answer.body.find("stor"), std::string::npos) << answer.body;
      EXPECT_EQ(server.Output().find("cannot store"), std::string::npos) << server.Output();
      continue;
    }
    EXPECT_EQ(answer.status, 500);
    EXPECT_EQ(answer.body, "500 Internal Server Error: the server could not store the upload\n");
    EXPECT_TRUE(server.process().WaitForOutput("No such file or directory"));
    EXPECT_NE(server.Output().find(why), std::string::npos) << server.Output();
    EXPECT_NE(server.Output().find("temporary file: cannot create " + missing + "/upload-XXXXXX"),
              std::string::npos)
        << server.Output();
  }
}

// Connections beyond the bound are refused 503 before any head is read; the
// error log says so at most once a second, counting the others into its
// next line, so that a flood of them cannot flood the log.
TEST(RefusedConnections, AreOnTheErrorLogAtMostOnceASecond) {
  Running server(ProgramNamed("quill-mux"), Env{{"HTTP_MAX_CONNECTIONS", "1"}});
  ASSERT_TRUE(server.ready()) << server.Output();
  testkit::Client held(server.port());
  ASSERT_TRUE(held.Request("GET", "/post/0").has_value());  // counted as open
  const LogFrom log(server, true);
  auto refuseOne = [&] {
    const auto x = testkit::RawExchange(server.port(), "GET /post/0 HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(x.Statuses(), std::vector<int>{503}) << x.bytes;
  };
  for (int i = 0; i < 3; ++i) {
    refuseOne();
  }
  const std::string first =
      "http: refused a connection from 127\\.0\\.0\\.1:\\d+: 503 Service Unavailable \\(open "
      "connections at their bound, 1\\)";
  EXPECT_TRUE(log.WaitFor(std::regex(first + "\n")));
  std::this_thread::sleep_for(1100ms);
  refuseOne();
  EXPECT_TRUE(log.WaitFor(std::regex(first + "; 2 more refused since the last line\n")))
      << log.Text();
  const std::string text = log.Text();
  size_t lines = 0;
  for (size_t at = text.find("refused a connection"); at != std::string::npos;
       at = text.find("refused a connection", at + 1)) {
    ++lines;
  }
  EXPECT_EQ(lines, 2u) << text;
}

INSTANTIATE_TEST_SUITE_P(Programs, CoreAnswersInTheLog, ::testing::ValuesIn(shapes()),
                         [](const auto& param) {
                           std::string name = param.param.program;
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

}  // namespace
}  // namespace hostile
