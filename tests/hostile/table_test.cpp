// Malformed and abusive requests against every program. The HTTP core is
// shared, so one table holds for all five: each request is refused with its
// status and the connection closed, and a valid request sent right behind
// it on the same connection is never answered (nothing can be smuggled
// past a refusal). Requests that are unusual but valid get the program's
// normal answer, and the size settings take effect in every program.
#include <gtest/gtest.h>

#include <future>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "programs.hpp"
#include "testkit.hpp"

namespace hostile {
namespace {

using namespace std::chrono_literals;

// "$T" in a request stands for the program's probe target.
std::string withTarget(std::string text, const std::string& target) {
  for (size_t at = text.find("$T"); at != std::string::npos; at = text.find("$T", at)) {
    text.replace(at, 2, target);
    at += target.size();
  }
  return text;
}

std::string fill(size_t n) {
  return std::string(n, 'a');
}

// Header lines of `each` bytes of value, `count` of them.
std::string manyHeaders(int count, size_t each) {
  std::string out;
  for (int i = 0; i < count; ++i) {
    out += "X-Fill-" + std::to_string(i) + ": " + fill(each) + "\r\n";
  }
  return out;
}

const std::string kTail = " HTTP/1.1\r\nHost: x\r\n";

struct Refused {
  std::string name;
  std::string request;  // one whole request ("$T": the probe target)
  int status;
};

const std::vector<Refused>& refusedRequests() {
  static const std::vector<Refused> table = [] {
    const std::string post = "POST $T HTTP/1.1\r\nHost: x\r\n";
    // Ends the coding field and the head, then a chunked body.
    const std::string chunkedBody = "\r\n\r\n5\r\nhello\r\n0\r\n\r\n";
    std::vector<Refused> t = {
        // Transfer codings: the last must be chunked, and nothing else is
        // implemented.
        {"coding xchunked", post + "Transfer-Encoding: xchunked" + chunkedBody, 400},
        {"coding chunked, identity", post + "Transfer-Encoding: chunked, identity" + chunkedBody,
         400},
        {"coding identity", post + "Transfer-Encoding: identity\r\n\r\n", 400},
        {"coding chunked twice", post + "Transfer-Encoding: chunked, chunked" + chunkedBody, 400},
        {"coding chunked in two fields",
         post + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked" + chunkedBody, 400},
        {"coding gzip before chunked", post + "Transfer-Encoding: gzip, chunked" + chunkedBody,
         501},
        {"coding deflate before chunked",
         post + "Transfer-Encoding: deflate, chunked" + chunkedBody, 501},
        {"coding in HTTP/1.0",
         "POST $T HTTP/1.0\r\nHost: x\r\nTransfer-Encoding: chunked" + chunkedBody, 400},
        {"length and coding",
         post + "Content-Length: 3\r\nTransfer-Encoding: chunked" + chunkedBody, 400},
        {"coding and length",
         post + "Transfer-Encoding: chunked\r\nContent-Length: 3" + chunkedBody, 400},
        // Lengths.
        {"length abc", post + "Content-Length: abc\r\n\r\n", 400},
        {"length -1", post + "Content-Length: -1\r\n\r\n", 400},
        {"length list 1, 2", post + "Content-Length: 1, 2\r\n\r\nab", 400},
        {"length fields 1 and 2", post + "Content-Length: 1\r\nContent-Length: 2\r\n\r\nab", 400},
        {"length +1", post + "Content-Length: +1\r\n\r\na", 400},
        // Host.
        {"no Host", "GET $T HTTP/1.1\r\n\r\n", 400},
        {"two Host fields", "GET $T HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n", 400},
        {"Host a b", "GET $T HTTP/1.1\r\nHost: a b\r\n\r\n", 400},
        {"Host a/b", "GET $T HTTP/1.1\r\nHost: a/b\r\n\r\n", 400},
        {"Host a@b", "GET $T HTTP/1.1\r\nHost: a@b\r\n\r\n", 400},
        {"Host port a:x", "GET $T HTTP/1.1\r\nHost: a:x\r\n\r\n", 400},
        // Field syntax.
        {"folded line (space)", "GET $T" + kTail + "X-A: 1\r\n folded\r\n\r\n", 400},
        {"folded line (tab)", "GET $T" + kTail + "X-A: 1\r\n\tfolded\r\n\r\n", 400},
        {"bare CR in a field", "GET $T" + kTail + "X-A: 1\rX-B: 2\r\n\r\n", 400},
        {"bare CR in the request line", "GET $T HTTP/1.1\rHost: x\r\n\r\n", 400},
        {"NUL in a value", "GET $T" + kTail + std::string("X-A: a\0b\r\n\r\n", 12), 400},
        {"control character in a value",
         "GET $T" + kTail +
             "X-A: a\x01"
             "b\r\n\r\n",
         400},
        {"DEL in a value",
         "GET $T" + kTail +
             "X-A: a\x7f"
             "b\r\n\r\n",
         400},
        {"space before the colon", "GET $T" + kTail + "X-A : 1\r\n\r\n", 400},
        {"tab before the colon", "GET $T" + kTail + "X-A\t: 1\r\n\r\n", 400},
        {"not a request line", "HELLO\r\nHost: x\r\n\r\n", 400},
        // Limits (defaults: 8 KiB of request line, 64 KiB of header block).
        {"request line over 8 KiB", "GET $T?q=" + fill(8300) + kTail + "\r\n", 414},
        {"header block over 64 KiB", "GET $T" + kTail + manyHeaders(70, 1000) + "\r\n", 431},
        {"one field over 64 KiB", "GET $T" + kTail + "X-Big: " + fill(70000) + "\r\n\r\n", 431},
    };
    return t;
  }();
  return table;
}

struct Accepted {
  std::string name;
  std::string request;
};

// Unusual but valid; each ends the connection, so the exchange ends at once.
const std::vector<Accepted>& acceptedRequests() {
  static const std::vector<Accepted> table = {
      {"plain", "GET $T HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"},
      {"empty Host", "GET $T HTTP/1.1\r\nHost:\r\nConnection: close\r\n\r\n"},
      {"Host with a port", "GET $T HTTP/1.1\r\nHost: x:8080\r\nConnection: close\r\n\r\n"},
      {"HTTP/1.0 without Host", "GET $T HTTP/1.0\r\n\r\n"},
      {"request line just under 8 KiB",
       "GET $T?q=" + fill(8000) + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"},
      // The framing the refused codings and lengths break, intact.
      {"chunked body",
       "GET $T HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
       "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n"},
      {"declared length",
       "GET $T HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 2\r\n\r\nab"},
      {"header block of 60 KiB",
       "GET $T HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" + manyHeaders(60, 1000) + "\r\n"},
  };
  return table;
}

// One default server per program, started by the first test that needs it
// and kept for the rest of the suite.
class HostileTable : public ::testing::TestWithParam<std::string> {
 protected:
  static void TearDownTestSuite() { servers().clear(); }

  static Running& server(const std::string& name) {
    auto& slot = servers()[name];
    if (!slot) {
      slot = std::make_unique<Running>(ProgramNamed(name));
    }
    return *slot;
  }
  const Program& program() const { return ProgramNamed(GetParam()); }

 private:
  static std::map<std::string, std::unique_ptr<Running>>& servers() {
    static std::map<std::string, std::unique_ptr<Running>> running;
    return running;
  }
};

std::string describe(const testkit::Exchange& x) {
  std::string out = x.closed ? "closed" : "still open";
  out += " after " + std::to_string(x.elapsed.count()) + " ms; statuses:";
  for (int s : x.Statuses()) {
    out += " " + std::to_string(s);
  }
  return out + "; first bytes: " + x.bytes.substr(0, 120);
}

TEST_P(HostileTable, EachRefusalClosesTheConnectionAndNothingBehindItIsAnswered) {
  Running& s = server(GetParam());
  ASSERT_TRUE(s.ready()) << s.Output();
  const std::string follow =
      withTarget("GET $T HTTP/1.1\r\nHost: x\r\n\r\n", program().probeTarget);
  // Every request on a connection of its own, all at once: a server that
  // keeps connections open costs the deadline once, not once per request.
  // The valid request follows in the same write, and again on a second
  // connection only once the refusal has arrived (while the server may
  // still be reading what the client sends before it closes).
  std::vector<std::future<testkit::Exchange>> together;
  std::vector<std::future<testkit::Exchange>> after;
  for (const auto& r : refusedRequests()) {
    const std::string bad = withTarget(r.request, program().probeTarget);
    together.push_back(std::async(std::launch::async, [&s, bytes = bad + follow] {
      return testkit::RawExchange(s.port(), bytes, 10s);
    }));
    after.push_back(std::async(std::launch::async, [&s, bad, &follow] {
      testkit::Client c(s.port());
      c.Send(bad);
      c.WaitReadable(10s);
      c.Send(follow);
      return c.ReadUntilClosed(10s);
    }));
  }
  for (size_t i = 0; i < together.size(); ++i) {
    const auto& r = refusedRequests()[i];
    for (auto* pending : {&together, &after}) {
      const testkit::Exchange x = (*pending)[i].get();
      const char* how =
          pending == &together ? " (follower in the same write)" : " (follower after the refusal)";
      EXPECT_EQ(x.Statuses(), std::vector<int>{r.status}) << r.name << how << ": " << describe(x);
      EXPECT_TRUE(x.closed) << r.name << how << ": " << describe(x);
    }
  }
  EXPECT_TRUE(s.process().Running()) << s.Output();
}

TEST_P(HostileTable, UnusualButValidRequestsGetTheNormalAnswer) {
  Running& s = server(GetParam());
  ASSERT_TRUE(s.ready()) << s.Output();
  for (const auto& r : acceptedRequests()) {
    const auto x = testkit::RawExchange(s.port(), withTarget(r.request, program().probeTarget), 5s);
    EXPECT_EQ(x.Statuses(), std::vector<int>{program().probeStatus})
        << r.name << ": " << describe(x);
    EXPECT_TRUE(x.closed) << r.name << ": " << describe(x);
  }
}

TEST_P(HostileTable, PipelinedRequestsAreAllAnsweredInOrder) {
  Running& s = server(GetParam());
  ASSERT_TRUE(s.ready()) << s.Output();
  const std::string t = program().probeTarget;
  const auto x = testkit::RawExchange(
      s.port(),
      "GET " + t +
          " HTTP/1.1\r\nHost: x\r\n\r\nGET /no-such-thing/here HTTP/1.1\r\nHost: x\r\n\r\n" +
          "GET " + t + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
      5s);
  EXPECT_EQ(x.Statuses(), (std::vector<int>{program().probeStatus, 404, program().probeStatus}))
      << describe(x);
  EXPECT_TRUE(x.closed) << describe(x);
}

TEST_P(HostileTable, SmallerSizeSettingsTakeEffect) {
  // The duration forms are accepted too.
  Running s(program(), {{"HTTP_MAX_REQUEST_LINE", "1024"},
                        {"HTTP_MAX_HEADER_BYTES", "4096"},
                        {"HTTP_HEAD_TIMEOUT", "250ms"},
                        {"HTTP_IDLE_TIMEOUT", "2m"},
                        {"HTTP_BODY_TIMEOUT", "30"},
                        {"HTTP_SEND_TIMEOUT", "0"},
                        {"HTTP_MAX_CONNECTIONS", "100"}});
  ASSERT_TRUE(s.ready()) << s.Output();
  const std::string t = program().probeTarget;
  const std::string close = "Connection: close\r\n";
  struct Case {
    const char* name;
    std::string request;
    int status;
  } cases[] = {
      {"request line under 1 KiB", "GET " + t + "?q=" + fill(900) + kTail + close + "\r\n",
       program().probeStatus},
      {"request line over 1 KiB", "GET " + t + "?q=" + fill(1100) + kTail + close + "\r\n", 414},
      {"header block under 4 KiB", "GET " + t + kTail + close + manyHeaders(3, 1000) + "\r\n",
       program().probeStatus},
      {"header block over 4 KiB", "GET " + t + kTail + close + manyHeaders(5, 1000) + "\r\n", 431},
  };
  for (const auto& c : cases) {
    const auto x = testkit::RawExchange(s.port(), c.request, 5s);
    EXPECT_EQ(x.Statuses(), std::vector<int>{c.status}) << c.name << ": " << describe(x);
    EXPECT_TRUE(x.closed) << c.name << ": " << describe(x);
  }
}

TEST_P(HostileTable, ALargerHeaderSettingStillRefusesOneHugeField) {
  // Raised above 64 KiB, the bound lets through one field (value or name)
  // larger than a parsed header can hold: it is refused, the server serves on.
  Running s(program(), {{"HTTP_MAX_HEADER_BYTES", "262144"}});
  ASSERT_TRUE(s.ready()) << s.Output();
  const std::string t = program().probeTarget;
  const std::string close = "Connection: close\r\n";
  const auto many =
      testkit::RawExchange(s.port(), "GET " + t + kTail + close + manyHeaders(100, 1000) + "\r\n");
  EXPECT_EQ(many.Statuses(), std::vector<int>{program().probeStatus}) << describe(many);
  const std::string head = "GET " + t + kTail + close;
  for (const std::string& field : {"X-Big: " + fill(70000), "X-" + fill(70000) + ": 1"}) {
    std::string request = head;
    request += field;
    request += "\r\n\r\n";
    const auto huge = testkit::RawExchange(s.port(), request);
    EXPECT_EQ(huge.Statuses(), std::vector<int>{431})
        << field.substr(0, 8) << ": " << describe(huge);
    EXPECT_TRUE(huge.closed) << field.substr(0, 8) << ": " << describe(huge);
  }
  EXPECT_TRUE(s.process().Running()) << s.Output();
  EXPECT_EQ(testkit::Fetch(s.port(), "GET", t).status, program().probeStatus);
}

// Every setting the program reads: one that cannot be read stops start-up,
// naming it, and no line claims first that the server listens or runs.
TEST_P(HostileTable, AnInvalidSettingStopsStartUpNamingIt) {
  std::map<std::string, std::string> bad = {
      {"HTTP_HEAD_TIMEOUT", "soon"},     {"HTTP_IDLE_TIMEOUT", "-5s"},
      {"HTTP_BODY_TIMEOUT", "ms"},       {"HTTP_SEND_TIMEOUT", "30 parsecs"},
      {"HTTP_MAX_CONNECTIONS", "many"},  {"HTTP_MAX_REQUEST_LINE", "-1"},
      {"HTTP_MAX_HEADER_BYTES", "lots"}, {"HTTP_MAX_UNSENT_BYTES", "0"},
  };
  if (GetParam() != "quill-mux") {  // quill-mux stops as its shell does
    bad.insert({"HTTP_STOP_TIMEOUT", "later"});
  }
  if (GetParam().starts_with("quill-")) {
    bad.insert({{"QUILL_MAX_BODY_BYTES", "1MB"},
                {"QUILL_DB_POOL_SIZE", "0"},
                {"QUILL_EVENT_LOOPS", "four"}});
  } else {
    bad.insert({{"TESSEL_QUEUE_TIMEOUT", "soon"},
                {"TESSEL_MEMORY_BUDGET", "-1"},
                {"TESSEL_TILE_CACHE_BYTES", "lots"},
                {"TESSEL_MAX_PIXELS", "0"},
                {"TESSEL_JOBS", "all"},
                {"TESSEL_KEEP_BYTES", "-1"},
                {"TESSEL_KEEP_SECONDS", "0"}});
  }
  for (const auto& [name, value] : bad) {
    const StartUp r = StartAndWaitForExit(program(), {{name, value}});
    ASSERT_TRUE(r.status.has_value()) << name << "=" << value << " still serving:\n" << r.output;
    EXPECT_NE(*r.status, 0) << name << "=" << value;
    EXPECT_NE(r.output.find(name), std::string::npos) << name << "=" << value << ":\n" << r.output;
    for (const char* claim : {"listening on", "Running on", "Starting Pellum on"}) {
      EXPECT_EQ(r.output.find(claim), std::string::npos) << name << "=" << value << ":\n"
                                                         << r.output;
    }
  }
}

std::vector<std::string> programNames() {
  std::vector<std::string> names;
  for (const auto& p : Programs()) {
    names.push_back(p.name);
  }
  return names;
}

// Test names from program names: "quill-mux" -> "quill_mux".
std::string testName(const ::testing::TestParamInfo<std::string>& info) {
  std::string out = info.param;
  for (char& c : out) {
    c = c == '-' ? '_' : c;
  }
  return out;
}

INSTANTIATE_TEST_SUITE_P(EveryProgram, HostileTable, ::testing::ValuesIn(programNames()), testName);

}  // namespace
}  // namespace hostile
