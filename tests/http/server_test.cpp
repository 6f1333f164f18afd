#include "http/server.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/http_date.hpp"
#include "gate.hpp"
#include "testkit.hpp"

using namespace std::chrono_literals;
using testkit::Client;

namespace {

using httptest::Gate;

// Serves on its own thread until the server stops; the future holds the
// outcome of Serve.
std::future<base::Status> serveInBackground(http::Server& server, http::Listener listener) {
  return std::async(std::launch::async, [&server, l = std::move(listener)]() mutable {
    return server.Serve(std::move(l));
  });
}

// The handler every test serves: a few paths that show what the core does.
void testHandler(http::Request& req, http::ResponseWriter& w, Gate& gate) {
  const auto path = req.Path();
  if (path == "/echo") {
    auto body = base::ReadAll(req.Body(), 1 << 20);
    w.Header().Set("X-Chunked", req.Chunked() ? "yes" : "no");
    w.Write(body.ok() ? *body : "read failed: " + body.error().message);
  } else if (path == "/slow") {
    gate.Wait();
    w.Write("slow done");
  } else if (path == "/throw") {
    throw std::runtime_error("boom");
  } else if (path == "/count") {
    uint64_t total = 0;
    std::array<char, 1 << 16> buffer{};
    for (;;) {
      auto n = req.Body().Read(buffer.data(), buffer.size());
      if (!n || *n == 0) {
        break;
      }
      total += *n;
    }
    w.Write(std::to_string(total));
  } else if (path == "/ignore-body") {
    w.Write("ignored");
  } else if (path == "/fields") {
    // What the handler was given of the request, and a response field of
    // this request's own.
    auto body = base::ReadAll(req.Body(), 1 << 20);
    w.Header().Set("X-Own-" + std::string(req.Query()), "1");
    w.Write(std::to_string(req.headers.All().size()) + " fields, body \"" +
            (body.ok() ? *body : "?") + "\"");
  } else {
    w.Header().Set("Content-Type", "text/plain");
    w.Write(req.method + " " + req.target);
  }
}

class ServerTest : public ::testing::Test {
 protected:
  void Start(http::ServerOptions options = {}) {
    auto listener = http::ListenTcp("127.0.0.1:0");
    ASSERT_TRUE(listener.ok()) << listener.error().message;
    port_ = listener->Port();
    server_ = std::make_unique<http::Server>(
        [this](http::Request& r, http::ResponseWriter& w) { testHandler(r, w, gate_); },
        std::move(options));
    served_ = std::async(std::launch::async, [this, l = std::move(*listener)]() mutable {
      return server_->Serve(std::move(l));
    });
  }
  void TearDown() override {
    gate_.Open();
    if (server_) {
      server_->Close();
      EXPECT_EQ(served_.wait_for(10s), std::future_status::ready);
    }
  }

  Gate gate_;
  int port_ = 0;
  std::unique_ptr<http::Server> server_;
  std::future<base::Status> served_;
};

TEST_F(ServerTest, KeepAliveAndPipelinedRequestsAnswerInOrder) {
  Start();
  Client c(port_);
  auto first = c.Request("GET", "/a?x=1");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 200);
  EXPECT_EQ(first->body, "GET /a?x=1");
  EXPECT_FALSE(first->closed);
  c.Send("GET /one HTTP/1.1\r\nHost: x\r\n\r\nGET /two HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(c.Read()->body, "GET /one");
  EXPECT_EQ(c.Read()->body, "GET /two");
}

// A connection serves each of its requests with what it held for the last
// one emptied: no field, body or response field of an earlier request is
// seen by a later one.
TEST_F(ServerTest, EachKeepAliveRequestStartsFromNothingOfTheLast) {
  Start();
  Client c(port_);
  struct Case {
    const char* query;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    const char* answer;
  };
  const Case cases[] = {
      {"a",
       {{"X-One", "1"}, {"X-Two", "2"}, {"X-Three", "3"}},
       "first body",
       R"(5 fields, body "first body")"},
      {"b", {}, "", R"(1 fields, body "")"},
      {"c", {{"X-Long", std::string(300, 'v')}}, "x", R"(3 fields, body "x")"},
      {"d", {}, "", R"(1 fields, body "")"},
  };
  for (const auto& each : cases) {
    SCOPED_TRACE(each.query);
    auto answer = c.Request(each.body.empty() ? "GET" : "POST",
                            std::string("/fields?") + each.query, each.body, each.headers);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->body, each.answer);
    EXPECT_FALSE(answer->closed);
    for (const auto& other : cases) {
      EXPECT_EQ(answer->headers.Has(std::string("X-Own-") + other.query), other.query == each.query)
          << other.query;
    }
  }
}

TEST_F(ServerTest, HeadHasHeadersButNoBody) {
  Start();
  Client c(port_);
  c.Send("HEAD /x HTTP/1.1\r\nHost: x\r\n\r\nGET /y HTTP/1.1\r\nHost: x\r\n\r\n");
  auto head = c.Read(true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->headers.Get("Content-Length"), "7");
  EXPECT_EQ(head->body, "");
  EXPECT_EQ(c.Read()->body, "GET /y");  // nothing of the HEAD body came in between
}

TEST_F(ServerTest, BodiesStreamWithLengthOrChunkedAndContinue) {
  Start();
  Client c(port_);
  auto fixed = c.Request("POST", "/echo", "hello");
  EXPECT_EQ(fixed->body, "hello");
  EXPECT_EQ(fixed->headers.Get("X-Chunked"), "no");

  c.Send(
      "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
      "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n");
  auto chunked = c.Read();
  EXPECT_EQ(chunked->body, "abcde");
  EXPECT_EQ(chunked->headers.Get("X-Chunked"), "yes");

  c.Send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n");
  auto interim = c.Read();
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->status, 100);
  c.Send("wxyz");
  EXPECT_EQ(c.Read()->body, "wxyz");
}

TEST_F(ServerTest, UnreadBodyIsDrainedBeforeTheNextRequest) {
  Start();
  Client c(port_);
  auto r = c.Request("POST", "/ignore-body", std::string(1000, 'z'));
  EXPECT_FALSE(r->closed);
  EXPECT_EQ(c.Request("GET", "/next")->body, "GET /next");
}

TEST_F(ServerTest, BadRequestsGetAClearAnswerAndTheServerGoesOn) {
  Start();
  const struct {
    std::string raw;
    int status;
  } cases[] = {
      {"GARBAGE\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost x\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: abc\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n"
       "0\r\n\r\n",
       400},
      {"GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(1100000, 'a') + "\r\n\r\n", 431},
      {"GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(70000, 'a') + "\r\n\r\n", 431},
      {"GET /" + std::string(9000, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n", 414},
      {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: xchunked\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, identity\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n"
       "Transfer-Encoding: chunked\r\n\r\n",
       400},
      {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", 501},
      {"POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: a b\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: a@b\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: x\r\nX-A: one\r\n two\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: x\r\nX-A: o\rne\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost : x\r\n\r\n", 400},
  };
  for (const auto& c : cases) {
    Client client(port_);
    // A valid request right behind the refused one must not be answered.
    client.Send(c.raw + "GET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n");
    auto r = client.Read();
    ASSERT_TRUE(r) << c.raw.substr(0, 60);
    EXPECT_EQ(r->status, c.status) << c.raw.substr(0, 60);
    EXPECT_TRUE(r->closed);
    EXPECT_EQ(client.ReadToClose(2s), "");  // and the connection is closed
  }
  EXPECT_EQ(testkit::Fetch(port_, "GET", "/still").status, 200);
}

// Beast keeps a field within 64 KiB whatever the head limit: a larger one
// is refused, not a failure of the server.
TEST_F(ServerTest, AFieldOver64KiBIsRefusedUnderALargeHeadLimit) {
  http::ServerOptions options;
  options.maxHeaderBytes = 1 << 20;
  Start(options);
  for (const std::string& raw : std::vector<std::string>{
           "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(70000, 'a') + "\r\n\r\n",
           "GET / HTTP/1.1\r\nHost: x\r\nX-" + std::string(70000, 'n') + ": v\r\n\r\n",
       }) {
    Client c(port_);
    c.Send(raw);
    auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 431);
  }
  Client c(port_);
  c.Send("POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX-T: " +
         std::string(70000, 't') + "\r\n\r\n");
  auto r = c.Read();
  ASSERT_TRUE(r);
  // The core receives the body before the handler, and refuses it itself.
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(r->body.rfind("400 Bad Request: malformed request body", 0), 0U)
      << r->body.substr(0, 80);
  EXPECT_EQ(testkit::Fetch(port_, "GET", "/still").status, 200);
}

TEST_F(ServerTest, AcceptedRequestForms) {
  Start();
  const struct {
    std::string raw;
    std::string body;
  } cases[] = {
      {"GET /empty-host HTTP/1.1\r\nHost:\r\n\r\n", "GET /empty-host"},
      {"GET /v6 HTTP/1.1\r\nHost: [::1]:8080\r\n\r\n", "GET /v6"},
      {"GET /old HTTP/1.0\r\n\r\n", "GET /old"},
      {"\r\n\r\nGET /after-blank-lines HTTP/1.1\r\nHost: x\r\n\r\n", "GET /after-blank-lines"},
      {"POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: ,Chunked\r\n\r\n"
       "2\r\nok\r\n0\r\n\r\n",
       "ok"},
  };
  for (const auto& c : cases) {
    Client client(port_);
    client.Send(c.raw);
    auto r = client.Read();
    ASSERT_TRUE(r) << c.raw;
    EXPECT_EQ(r->status, 200) << c.raw;
    EXPECT_EQ(r->body, c.body) << c.raw;
  }
}

TEST_F(ServerTest, ConnectionsBeyondTheBoundAreRefusedAtOnce) {
  http::ServerOptions options;
  options.maxConnections = 2;
  Start(options);
  Client first(port_);
  auto second = std::make_unique<Client>(port_);
  ASSERT_EQ(first.Request("GET", "/a")->status, 200);
  ASSERT_EQ(second->Request("GET", "/b")->status, 200);
  Client third(port_);
  third.Send("GET /c HTTP/1.1\r\nHost: x\r\n\r\n");
  auto refused = third.Read();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 503);
  EXPECT_EQ(refused->headers.Get("Retry-After"), "1");
  // The connections already open are served on; a closed one makes room.
  EXPECT_EQ(first.Request("GET", "/a2")->status, 200);
  second.reset();
  bool admitted = false;
  for (int i = 0; i < 50 && !admitted; ++i) {
    admitted = testkit::Fetch(port_, "GET", "/d").status == 200;
    if (!admitted) {
      std::this_thread::sleep_for(20ms);
    }
  }
  EXPECT_TRUE(admitted);
}

// Every answer the core makes without a handler: its status, a length that
// is the body's, a Date, and the close it announces.
TEST_F(ServerTest, CoreAnswersCountTheirBodyAndCarryDateAndClose) {
  http::ServerOptions options;
  options.headTimeout = 300ms;
  options.maxConnections = 3;
  Start(options);
  const struct {
    std::string raw;
    int status;
  } cases[] = {
      {"GARBAGE\r\n\r\n", 400},
      {"GET /" + std::string(9000, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n", 414},
      {"GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(70000, 'a') + "\r\n\r\n", 431},
      {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", 501},
      {"GET / HTTP/1.1\r\nHost: x\r\n", 408},  // the head never ends
      {"GET /busy HTTP/1.1\r\nHost: x\r\n\r\n", 503},
  };
  // Three connections that stay open fill the bound for the 503.
  std::vector<std::unique_ptr<Client>> holders;
  for (const auto& c : cases) {
    if (c.status == 503) {
      for (int i = 0; i < 3; ++i) {
        holders.push_back(std::make_unique<Client>(port_));
        ASSERT_EQ(holders.back()->Request("GET", "/hold")->status, 200);
      }
    }
    Client client(port_);
    client.Send(c.raw);
    const auto got = client.ReadUntilClosed(5s);
    ASSERT_EQ(got.responses.size(), 1U) << got.bytes.substr(0, 200);
    const auto& r = got.responses.front();
    EXPECT_EQ(r.status, c.status);
    const auto headEnd = got.bytes.find("\r\n\r\n");
    ASSERT_NE(headEnd, std::string::npos);
    EXPECT_EQ(r.headers.Get("Content-Length"), std::to_string(got.bytes.size() - headEnd - 4))
        << c.status;
    EXPECT_TRUE(base::ParseHttpDate(r.headers.Get("Date")).has_value()) << c.status;
    EXPECT_EQ(r.headers.Get("Connection"), "close") << c.status;
    EXPECT_TRUE(r.body.starts_with(std::to_string(c.status) + " ")) << r.body;
    EXPECT_TRUE(got.closed) << c.status;
  }
}

TEST_F(ServerTest, HandlerFailureAnswers500AndServingContinues) {
  http::ServerOptions options;
  options.errorLog = [](std::string_view) {};
  Start(options);
  EXPECT_EQ(testkit::Fetch(port_, "GET", "/throw").status, 500);
  EXPECT_EQ(testkit::Fetch(port_, "GET", "/after").status, 200);
}

TEST_F(ServerTest, FastRequestIsNotHeldBehindBlockedHandlers) {
  http::ServerOptions options;
  options.eventLoops = 2;
  Start(options);
  constexpr int kSlow = 40;
  std::vector<std::unique_ptr<Client>> slow;
  for (int i = 0; i < kSlow; ++i) {
    slow.push_back(std::make_unique<Client>(port_));
    slow.back()->Send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
  }
  ASSERT_TRUE(gate_.WaitForWaiters(kSlow));
  // Every slow handler is blocked now; a fast request still gets its answer.
  EXPECT_EQ(testkit::Fetch(port_, "GET", "/fast").body, "GET /fast");
  gate_.Open();
  for (auto& c : slow) {
    EXPECT_EQ(c->Read()->body, "slow done");
  }
}

TEST_F(ServerTest, GracefulStopFinishesBusyClosesIdleRefusesNew) {
  Start();
  Client idle(port_);
  ASSERT_TRUE(idle.Request("GET", "/warm"));
  Client busy(port_);
  busy.Send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(gate_.WaitForWaiters(1));
  server_->Shutdown();
  // New connections are refused from the moment Shutdown() returns.
  EXPECT_FALSE(Client(port_).connected());
  EXPECT_EQ(idle.ReadToClose(5s), "");  // closed after the grace, without an answer
  EXPECT_NE(served_.wait_for(200ms), std::future_status::ready);
  gate_.Open();
  auto r = busy.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "slow done");
  EXPECT_TRUE(r->closed);
  ASSERT_EQ(served_.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(served_.get().ok());
  server_.reset();
}

// A connection waiting for a request when a graceful stop begins may have
// one on its way, whether it is new or kept alive: the request is answered
// and the connection closed after it. One that sends nothing is closed
// after a short grace.
TEST_F(ServerTest, GracefulStopAnswersARequestOnItsWayOnANewOrKeptConnection) {
  for (const bool keptAlive : {false, true}) {
    SCOPED_TRACE(keptAlive ? "kept alive" : "new");
    Start();
    Client sending(port_);
    Client silent(port_);
    ASSERT_TRUE(sending.connected() && silent.connected());
    if (keptAlive) {
      ASSERT_TRUE(sending.Request("GET", "/first"));
      ASSERT_TRUE(silent.Request("GET", "/first"));
    } else {
      for (int i = 0; i < 500 && server_->OpenConnections() < 2; ++i) {
        std::this_thread::sleep_for(5ms);
      }
      ASSERT_EQ(server_->OpenConnections(), 2U);  // both accepted
    }
    const auto stopped = std::chrono::steady_clock::now();
    server_->Shutdown();
    sending.Send("GET /late HTTP/1.1\r\nHost: x\r\n\r\n");
    auto r = sending.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "GET /late");
    EXPECT_TRUE(r->closed);
    EXPECT_EQ(silent.ReadToClose(10s), "");
    ASSERT_EQ(served_.wait_for(10s), std::future_status::ready);
    EXPECT_LT(std::chrono::steady_clock::now() - stopped, 5s);
    server_.reset();
  }
}

// A body that arrives faster than the loop takes it is read whole, in a
// loop rather than by calls within calls (which overflowed the stack), and
// the loop's other connections are served meanwhile.
TEST_F(ServerTest, ABodyArrivingAtFullSpeedIsReadWhole) {
  http::ServerOptions options;
  options.eventLoops = 1;
  options.bodyMemoryBytes = size_t{256} << 20;
  Start(options);
  constexpr size_t kBody = size_t{192} << 20;
  Client upload(port_);
  std::thread sender([&] {
    upload.Send("POST /count HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(kBody) +
                "\r\n\r\n");
    const std::string piece(size_t{4} << 20, 'b');
    for (size_t sent = 0; sent < kBody; sent += piece.size()) {
      upload.Send(piece);
    }
  });
  EXPECT_EQ(testkit::Fetch(port_, "GET", "/meanwhile").status, 200);
  sender.join();
  auto r = upload.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, std::to_string(kBody));
}

TEST_F(ServerTest, ForcefulCloseDropsBusyConnections) {
  Start();
  Client busy(port_);
  busy.Send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(gate_.WaitForWaiters(1));
  server_->Close();
  EXPECT_EQ(busy.ReadToClose(5s), "");
  EXPECT_EQ(served_.wait_for(5s), std::future_status::ready);
}

TEST_F(ServerTest, TimeOutsCloseClientsThatStall) {
  http::ServerOptions options;
  options.headTimeout = 300ms;
  options.idleTimeout = 300ms;
  options.bodyTimeout = 300ms;
  Start(options);
  {
    // A head that never finishes: 408, then closed.
    Client c(port_);
    c.Send("GET / HTTP/1.1\r\nHost: x\r\n");
    auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 408);
    EXPECT_TRUE(r->closed);
  }
  {
    // A head trickled byte by byte still has to be complete in time.
    Client c(port_);
    const std::string head = "GET / HTTP/1.1\r\nHost: x\r\nX-Slow: yes\r\n\r\n";
    const auto started = std::chrono::steady_clock::now();
    for (char ch : head) {
      c.Send(std::string(1, ch));  // sends after the 408 fail quietly
      std::this_thread::sleep_for(20ms);
    }
    auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 408);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  }
  {
    // An idle keep-alive connection is closed without an answer.
    Client c(port_);
    ASSERT_EQ(c.Request("GET", "/first")->status, 200);
    EXPECT_EQ(c.ReadToClose(5s), "");
  }
  {
    // A body that stops coming: 408 where the answer can still be sent.
    Client c(port_);
    c.Send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc");
    auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 408);
    EXPECT_TRUE(r->closed);
  }
  // A connection that keeps sending requests is not cut by the idle bound.
  Client busy(port_);
  for (int i = 0; i < 6; ++i) {
    ASSERT_EQ(busy.Request("GET", "/again")->status, 200);
    std::this_thread::sleep_for(100ms);
  }
}

// A file body goes out whole to a client that reads it, and a client that
// reads nothing of it is dropped after the send time-out.
TEST(ServerFiles, FileBodiesStreamAndStalledReadersAreDropped) {
  testkit::TempDir dir;
  const std::string path = dir.path() + "/big.bin";
  std::string content(32 << 20, '\0');
  for (size_t i = 0; i < content.size(); ++i) {
    content[i] = static_cast<char>(i * 7 % 251);
  }
  {
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fwrite(content.data(), 1, content.size(), f), content.size());
    std::fclose(f);
  }
  auto listener = http::ListenTcp("127.0.0.1:0");
  ASSERT_TRUE(listener.ok());
  const int port = listener->Port();
  http::ServerOptions options;
  options.sendTimeout = 300ms;
  http::Server server(
      [&](http::Request&, http::ResponseWriter& w) {
        w.Write("head:");
        w.SendFile(base::UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)), 1, 1 << 20);
      },
      options);
  auto served = serveInBackground(server, std::move(*listener));
  auto r = testkit::Fetch(port, "GET", "/");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "head:" + content.substr(1, 1 << 20));

  // One event loop: no thread waits for the stalled reader, so the loop's
  // other connections are still served.
  http::ServerOptions oneLoop = options;
  oneLoop.eventLoops = 1;
  oneLoop.sendTimeout = 1s;
  http::Server big(
      [&](http::Request& req, http::ResponseWriter& w) {
        if (req.Path() == "/small") {
          w.Write("small");
          return;
        }
        w.SendFile(base::UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)), 0, content.size());
      },
      oneLoop);
  auto bigListener = http::ListenTcp("127.0.0.1:0");
  ASSERT_TRUE(bigListener.ok());
  const int bigPort = bigListener->Port();
  auto bigServed = serveInBackground(big, std::move(*bigListener));
  Client stalled(bigPort);
  stalled.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(stalled.WaitReadable(5s));
  std::this_thread::sleep_for(100ms);  // the reader's socket is full now
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(testkit::Fetch(bigPort, "GET", "/small").body, "small");
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 900ms);
  bool dropped = false;
  for (int i = 0; i < 100 && !dropped; ++i) {
    std::this_thread::sleep_for(50ms);
    dropped = big.OpenConnections() == 0;
  }
  EXPECT_TRUE(dropped);
  server.Shutdown();
  big.Shutdown();
  EXPECT_EQ(served.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(bigServed.wait_for(5s), std::future_status::ready);
}

// One buffer sent by many responses at once: each holds a share of it, not
// a copy, until its client has it all (or is dropped); the written body
// goes first, and HEAD gets the length without the bytes.
TEST(ServerShared, ResponsesSendOneSharedBufferAfterTheWrittenBody) {
  // Larger than loopback's socket buffers can take at once, so a reader
  // that takes nothing keeps its response, and its share, until dropped.
  auto shared = std::make_shared<std::string>(16 << 20, '\0');
  for (size_t i = 0; i < shared->size(); ++i) {
    (*shared)[i] = static_cast<char>(i * 13 % 251);
  }
  std::shared_ptr<const std::string> buffer = std::move(shared);
  auto listener = http::ListenTcp("127.0.0.1:0");
  ASSERT_TRUE(listener.ok());
  const int port = listener->Port();
  http::ServerOptions options;
  // Long enough that no stalled reader is dropped before all are counted,
  // even on a slow, loaded machine.
  options.sendTimeout = 3s;
  http::Server server(
      [&](http::Request&, http::ResponseWriter& w) {
        w.Write("head:");
        w.SendShared(buffer);
      },
      options);
  auto served = serveInBackground(server, std::move(*listener));

  auto whole = testkit::Fetch(port, "GET", "/");
  EXPECT_EQ(whole.status, 200);
  EXPECT_TRUE(whole.body == "head:" + *buffer) << whole.body.size();
  Client head(port);
  head.Send("HEAD / HTTP/1.1\r\nHost: x\r\n\r\n");
  auto headAnswer = head.Read(true);
  ASSERT_TRUE(headAnswer);
  EXPECT_EQ(headAnswer->headers.Get("Content-Length"), std::to_string(5 + buffer->size()));
  EXPECT_EQ(head.ReadAtMost(1, 200ms), "");

  // Readers that take nothing each hold a share while they are connected.
  std::vector<std::unique_ptr<Client>> stalled;
  for (int i = 0; i < 8; ++i) {
    stalled.push_back(std::make_unique<Client>(port));
    stalled.back()->Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  }
  for (auto& c : stalled) {
    ASSERT_TRUE(c->WaitReadable(5s));
  }
  EXPECT_EQ(buffer.use_count(), 1 + 8);
  bool released = false;
  for (int i = 0; i < 300 && !released; ++i) {
    std::this_thread::sleep_for(50ms);
    released = buffer.use_count() == 1;  // dropped after the send time-out
  }
  EXPECT_TRUE(released) << buffer.use_count();
  server.Shutdown();
  EXPECT_EQ(served.wait_for(5s), std::future_status::ready);
}

TEST(Listener, AddressForms) {
  auto tcp = http::ListenTcp("127.0.0.1:0");
  ASSERT_TRUE(tcp.ok());
  EXPECT_EQ(tcp->LocalAddress(), "127.0.0.1:" + std::to_string(tcp->Port()));
  auto any = http::ListenTcp(":0");
  ASSERT_TRUE(any.ok());
  EXPECT_EQ(any->LocalAddress().rfind("[::]:", 0), 0U) << any->LocalAddress();

  testkit::TempDir dir;
  const std::string path = dir.path() + "/s.sock";
  {
    auto unix = http::ListenUnix(path);
    ASSERT_TRUE(unix.ok()) << unix.error().message;
    EXPECT_EQ(unix->LocalAddress(), path);
    EXPECT_FALSE(http::ListenUnix(path).ok());  // the path exists
  }
  EXPECT_NE(access(path.c_str(), F_OK), 0);  // removed with the listener

  auto inherited = http::ListenFd(tcp->fd());
  EXPECT_TRUE(inherited.ok());
  inherited->Release();
  EXPECT_FALSE(http::ListenFd(0).ok());
  EXPECT_FALSE(http::ListenTcp("127.0.0.1:notaport").ok());
}

TEST(ServerDualStack, IPv4ClientsAreShownInIPv4Form) {
  auto listener = http::ListenTcp(":0");
  ASSERT_TRUE(listener.ok());
  const int port = listener->Port();
  http::Server server([](http::Request& r, http::ResponseWriter& w) { w.Write(r.remoteAddress); });
  auto served = serveInBackground(server, std::move(*listener));
  auto r = testkit::Fetch(port, "GET", "/");
  EXPECT_EQ(r.body.rfind("127.0.0.1:", 0), 0U) << r.body;
  server.Shutdown();
  EXPECT_EQ(served.wait_for(5s), std::future_status::ready);
}

// A socket inherited from a manager (socket activation) is shared: a stop
// closes this process's descriptor only, and the socket keeps listening for
// the process that takes over.
TEST(ServerInherited, AStopLeavesASharedSocketListening) {
  auto own = http::ListenTcp("127.0.0.1:0");
  ASSERT_TRUE(own.ok());
  const int port = own->Port();
  auto inherited = http::ListenFd(::dup(own->fd()));
  ASSERT_TRUE(inherited.ok());
  EXPECT_TRUE(inherited->Shared());
  http::Server server([](http::Request&, http::ResponseWriter& w) { w.Write("first"); });
  auto served = serveInBackground(server, std::move(*inherited));
  EXPECT_EQ(testkit::Fetch(port, "GET", "/").body, "first");
  server.Shutdown();
  ASSERT_EQ(served.wait_for(5s), std::future_status::ready);
  int listening = 0;
  socklen_t len = sizeof listening;
  ASSERT_EQ(::getsockopt(own->fd(), SOL_SOCKET, SO_ACCEPTCONN, &listening, &len), 0);
  EXPECT_EQ(listening, 1);
  // The next server on the same socket answers what arrives meanwhile.
  Client waiting(port);
  EXPECT_TRUE(waiting.connected());
  waiting.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  auto next = http::ListenFd(::dup(own->fd()));
  ASSERT_TRUE(next.ok());
  http::Server successor([](http::Request&, http::ResponseWriter& w) { w.Write("second"); });
  auto servedNext = serveInBackground(successor, std::move(*next));
  auto r = waiting.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "second");
  successor.Shutdown();
  EXPECT_EQ(servedNext.wait_for(5s), std::future_status::ready);
}

// Connections that queued on the listener while its server was busy, and
// are still there when a graceful stop begins, saw their connect succeed:
// each is served, by this process or, on a shared socket, by the next one,
// and none is reset. Connects after the stop are refused (own socket) or
// wait for the next process (shared).
TEST(ServerStop, ConnectionsQueuedAtAStopAreServedNotReset) {
  for (const bool shared : {false, true}) {
    SCOPED_TRACE(shared ? "shared socket" : "own socket");
    auto own = http::ListenTcp("127.0.0.1:0");
    ASSERT_TRUE(own.ok());
    const int port = own->Port();
    const int ownFd = own->fd();  // still open in the shared case, where it is not moved
    auto listener = shared ? http::ListenFd(::dup(ownFd)) : std::move(own);
    ASSERT_TRUE(listener.ok());
    Gate gate;
    http::ServerOptions options;
    options.eventLoops = 1;
    options.growAfter = 60s;  // the held loop gets no second thread: nothing is accepted
    http::Server server(
        [&gate](http::Request& r, http::ResponseWriter& w) {
          if (r.Path() == "/hold") {
            gate.Wait();
          }
          w.Write("first " + r.target);
        },
        options);
    auto served = serveInBackground(server, std::move(*listener));
    Client holder(port);
    holder.Send("GET /hold HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(gate.WaitForWaiters(1));
    constexpr int kQueued = 8;
    std::vector<std::unique_ptr<Client>> queued;
    for (int i = 0; i < kQueued; ++i) {
      queued.push_back(std::make_unique<Client>(port));
      ASSERT_TRUE(queued.back()->connected());
      queued.back()->Send("GET /q" + std::to_string(i) + " HTTP/1.1\r\nHost: x\r\n\r\n");
    }
    server.Shutdown();
    auto late = std::async(std::launch::async, [port] { return Client(port).connected(); });
    gate.Open();
    ASSERT_EQ(served.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(holder.Read()->body, "first /hold");
    std::unique_ptr<http::Server> successor;
    std::future<base::Status> servedNext;
    if (shared) {
      auto next = http::ListenFd(::dup(ownFd));
      ASSERT_TRUE(next.ok());
      successor = std::make_unique<http::Server>(
          [](http::Request& r, http::ResponseWriter& w) { w.Write("second " + r.target); });
      servedNext = serveInBackground(*successor, std::move(*next));
    }
    for (int i = 0; i < kQueued; ++i) {
      const std::string target = "/q" + std::to_string(i);
      auto r = queued[i]->Read(false, 10s);
      ASSERT_TRUE(r) << target << " got no answer";
      if (shared) {
        EXPECT_TRUE(r->body == "first " + target || r->body == "second " + target) << r->body;
      } else {
        EXPECT_EQ(r->body, "first " + target);
      }
    }
    EXPECT_EQ(late.get(), shared);
    if (successor) {
      successor->Shutdown();
      EXPECT_EQ(servedNext.wait_for(10s), std::future_status::ready);
    }
  }
}

TEST(ServerUnix, ServesOnAUnixSocket) {
  testkit::TempDir dir;
  const std::string path = dir.path() + "/s.sock";
  auto listener = http::ListenUnix(path);
  ASSERT_TRUE(listener.ok());
  http::Server server([](http::Request& r, http::ResponseWriter& w) { w.Write(r.remoteAddress); });
  auto served = serveInBackground(server, std::move(*listener));
  Client c(path);
  auto r = c.Request("GET", "/");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "@");
  server.Shutdown();
  EXPECT_EQ(served.wait_for(5s), std::future_status::ready);
}

}  // namespace

namespace {

TEST(Settings, DurationsAndLimitsFromTheEnvironment) {
  const struct {
    const char* text;
    std::optional<int64_t> millis;
  } durations[] = {
      {"250ms", 250},
      {"30s", 30000},
      {"2m", 120000},
      {"45", 45000},
      {"0", 0},
      {"", std::nullopt},
      {"1h", std::nullopt},
      {"-5s", std::nullopt},
      {"5 s", std::nullopt},
      {"99999999999999999999", std::nullopt},
  };
  for (const auto& d : durations) {
    const auto parsed = http::ParseDuration(d.text);
    ASSERT_EQ(parsed.has_value(), d.millis.has_value()) << d.text;
    if (parsed) {
      EXPECT_EQ(parsed->count(), *d.millis) << d.text;
    }
  }
  ::setenv("HTTP_HEAD_TIMEOUT", "500ms", 1);
  ::setenv("HTTP_MAX_HEADER_BYTES", "4096", 1);
  http::ServerOptions options;
  ASSERT_TRUE(http::ReadLimitSettings(options).ok());
  EXPECT_EQ(options.headTimeout.count(), 500);
  EXPECT_EQ(options.maxHeaderBytes, 4096U);
  EXPECT_EQ(options.idleTimeout.count(), 60000);  // unset: the default stays
  ::setenv("HTTP_IDLE_TIMEOUT", "soon", 1);
  auto bad = http::ReadLimitSettings(options);
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().message.find("HTTP_IDLE_TIMEOUT"), std::string::npos);
  ::unsetenv("HTTP_HEAD_TIMEOUT");
  ::unsetenv("HTTP_MAX_HEADER_BYTES");
  ::unsetenv("HTTP_IDLE_TIMEOUT");
}

}  // namespace
