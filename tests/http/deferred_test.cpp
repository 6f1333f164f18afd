// Deferred responses: a handler that returns before it answers, and the
// answer that goes out when its Later is done, from any thread.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include "gate.hpp"
#include "http/server.hpp"
#include "in_process.hpp"
#include "testkit.hpp"

using namespace std::chrono_literals;
using testkit::Client;

namespace {

using httptest::Gate;

// Lines appended from any thread.
class Journal {
 public:
  void Add(std::string line) {
    std::lock_guard lock(mutex_);
    lines_.push_back(std::move(line));
  }
  std::vector<std::string> Lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

class DeferredTest : public ::testing::Test {
 protected:
  void Start(http::Handler handler, http::ServerOptions options = {}) {
    auto listener = http::ListenTcp("127.0.0.1:0");
    ASSERT_TRUE(listener.ok()) << listener.error().message;
    port_ = listener->Port();
    server_ = std::make_unique<http::Server>(std::move(handler), std::move(options));
    served_ = std::async(std::launch::async, [this, l = std::move(*listener)]() mutable {
      return server_->Serve(std::move(l));
    });
  }

  // Runs `work` on a thread of its own, joined before the server goes.
  template <class F>
  void Spawn(F work) {
    std::lock_guard lock(threadsMutex_);
    threads_.emplace_back(std::move(work));
  }

  void TearDown() override {
    gate_.Open();
    if (server_) {
      server_->Close();
      EXPECT_EQ(served_.wait_for(10s), std::future_status::ready);
    }
    std::lock_guard lock(threadsMutex_);
    for (auto& t : threads_) {
      t.join();
    }
  }

  Gate gate_;
  Journal journal_;
  int port_ = 0;
  std::unique_ptr<http::Server> server_;
  std::future<base::Status> served_;
  std::mutex threadsMutex_;
  std::vector<std::thread> threads_;
};

// The delay before a request is answered, from its target ("/wait/30").
std::chrono::milliseconds delayOf(const http::Request& req) {
  const auto path = req.Path();
  return std::chrono::milliseconds(std::stoi(std::string(path.substr(path.rfind('/') + 1))));
}

TEST_F(DeferredTest, AnswersAfterTheHandlerReturnedFromAThreadOrTheLoop) {
  // The request and writer stay valid after the handler returned; the answer
  // goes out only once Done is called, whether by another thread or by work
  // posted to the connection's loop.
  Start([this](http::Request& req, http::ResponseWriter& w) {
    auto returned = std::make_shared<std::atomic<bool>>(false);
    auto later = std::make_shared<http::Later>(w.Defer());
    auto finish = [&req, &w, later, returned] {
      w.Header().Set("X-Returned-First", *returned ? "yes" : "no");
      w.WriteHeader(202);
      w.Write("late " + req.target);
      later->Done();
    };
    if (req.Path().starts_with("/loop")) {
      boost::asio::post(later->Loop(), finish);
    } else {
      Spawn([finish, delay = delayOf(req)] {
        std::this_thread::sleep_for(delay);
        finish();
      });
    }
    std::this_thread::sleep_for(5ms);
    *returned = true;
  });
  Client c(port_);
  auto r = c.Request("GET", "/thread/100?q=1");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 202);
  EXPECT_EQ(r->body, "late /thread/100?q=1");
  EXPECT_EQ(r->headers.Get("X-Returned-First"), "yes");
  EXPECT_FALSE(r->closed);
  auto looped = c.Request("GET", "/loop");
  ASSERT_TRUE(looped);
  EXPECT_EQ(looped->body, "late /loop");

  // Pipelined requests, the first finishing last if they overlapped: each
  // answer comes in order and belongs to its own request.
  c.Send(
      "GET /thread/60 HTTP/1.1\r\nHost: x\r\n\r\n"
      "GET /loop/a HTTP/1.1\r\nHost: x\r\n\r\n"
      "GET /thread/0 HTTP/1.1\r\nHost: x\r\n\r\n"
      "GET /thread/30 HTTP/1.1\r\nHost: x\r\n\r\n");
  for (const char* target : {"/thread/60", "/loop/a", "/thread/0", "/thread/30"}) {
    auto answer = c.Read();
    ASSERT_TRUE(answer) << target;
    EXPECT_EQ(answer->body, std::string("late ") + target);
    EXPECT_FALSE(answer->closed);
  }
}

// While a deferred answer is made, the Later tells whether the client has
// closed the connection: not while it waits (or sends its next request), at
// once when it closes, after a body too; the flag is the request's own, and
// only a handler that asked for the watch gets it.
TEST_F(DeferredTest, ClientGoneTellsTheWorkThatTheClientClosed) {
  Start([this](http::Request& req, http::ResponseWriter& w) {
    const std::string target = req.target;
    if (target != "/unwatched") {
      w.WatchForClose();
    }
    Spawn([this, &w, target, later = w.Defer()]() mutable {
      const auto until = std::chrono::steady_clock::now() + 3s;
      const auto quietFor = std::chrono::steady_clock::now() + 300ms;
      while (!later.ClientGone() && std::chrono::steady_clock::now() < until) {
        if ((target == "/answer" || target == "/unwatched") &&
            std::chrono::steady_clock::now() > quietFor) {
          break;
        }
        std::this_thread::sleep_for(5ms);
      }
      journal_.Add(target + (later.ClientGone() ? " gone" : " there"));
      w.Write("answered");
      later.Done();
    });
  });
  {
    Client c(port_);
    auto r = c.Request("GET", "/answer");  // the client waits: still there
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "answered");
    // The next request on the same connection, then the client closes.
    c.Send("GET /close HTTP/1.1\r\nHost: x\r\n\r\n");
    std::this_thread::sleep_for(50ms);
  }
  {
    // A body in many small pieces: readiness the core already read past
    // must not look like the client's end.
    Client c(port_);
    c.Send("POST /posted HTTP/1.1\r\nHost: x\r\nContent-Length: 400\r\n\r\n");
    for (int i = 0; i < 400; ++i) {
      c.Send("a");
    }
    std::this_thread::sleep_for(100ms);
  }
  {
    // A handler that did not ask for the watch is not told (and pays nothing).
    Client c(port_);
    c.Send("GET /unwatched HTTP/1.1\r\nHost: x\r\n\r\n");
    std::this_thread::sleep_for(50ms);
  }
  for (int i = 0; i < 300 && journal_.Lines().size() < 4; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(journal_.Lines(), (std::vector<std::string>{"/answer there", "/close gone",
                                                        "/posted gone", "/unwatched there"}));
}

TEST_F(DeferredTest, DoneBeforeTheHandlerReturnsSendsOnReturn) {
  // Done inline, or from another thread that the handler waits for: the
  // response goes out once, after the handler is finished with the writer.
  Start([this](http::Request& req, http::ResponseWriter& w) {
    auto later = w.Defer();
    w.OnComplete([this, &req] { journal_.Add("complete " + req.target); });
    w.Write("first part ");
    if (req.Path() == "/inline") {
      later.Done();
      later.Done();  // a second call does nothing
    } else {
      std::thread([l = std::move(later)]() mutable { l.Done(); }).join();
    }
    std::this_thread::sleep_for(20ms);
    // Still the handler's writer: nothing was sent yet.
    w.Write("and the rest");
    journal_.Add("returning " + req.target);
  });
  Client c(port_);
  for (const char* target : {"/inline", "/thread"}) {
    auto r = c.Request("GET", target);
    ASSERT_TRUE(r) << target;
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "first part and the rest") << target;
  }
  EXPECT_EQ(journal_.Lines(), (std::vector<std::string>{"returning /inline", "complete /inline",
                                                        "returning /thread", "complete /thread"}));
}

TEST_F(DeferredTest, DroppedLaterAnswers500UnlessSomethingWasWritten) {
  Start([this](http::Request& req, http::ResponseWriter& w) {
    auto later = w.Defer();
    const std::string path(req.Path());
    Spawn([&w, path, l = std::move(later)]() mutable {
      if (path == "/wrote") {
        w.WriteHeader(201);
        w.Write("partial");
      }
      auto dropped = std::move(l);  // goes out of scope without Done
    });
  });
  Client c(port_);
  const struct {
    const char* target;
    int status;
    const char* body;
  } cases[] = {
      {"/nothing", 500, "Internal Server Error\n"},
      {"/wrote", 201, "partial"},
      {"/nothing", 500, "Internal Server Error\n"},
  };
  for (const auto& k : cases) {
    auto r = c.Request("GET", k.target);
    ASSERT_TRUE(r) << k.target;
    EXPECT_EQ(r->status, k.status) << k.target;
    EXPECT_EQ(r->body, k.body) << k.target;
    EXPECT_FALSE(r->closed) << k.target;  // the same connection serves the next
  }
}

TEST_F(DeferredTest, CompletionStepsRunLatestFirstBeforeSendingAndSeeTheFinalStatus) {
  Start([this](http::Request& req, http::ResponseWriter& w) {
    for (const char* name : {"outer", "inner"}) {
      w.OnComplete(
          [this, name, &w] { journal_.Add(name + std::string(" ") + std::to_string(w.Status())); });
    }
    if (req.Path() == "/now") {
      w.WriteHeader(203);
      return;
    }
    Spawn([&w, l = w.Defer()]() mutable {
      std::this_thread::sleep_for(10ms);
      w.WriteHeader(418);
      l.Done();
    });
  });
  Client c(port_);
  auto deferred = c.Request("GET", "/later");
  ASSERT_TRUE(deferred);
  EXPECT_EQ(deferred->status, 418);
  // Both steps ran before the answer was written.
  EXPECT_EQ(journal_.Lines(), (std::vector<std::string>{"inner 418", "outer 418"}));
  auto now = c.Request("GET", "/now");
  ASSERT_TRUE(now);
  EXPECT_EQ(now->status, 203);
  EXPECT_EQ(journal_.Lines(),
            (std::vector<std::string>{"inner 418", "outer 418", "inner 203", "outer 203"}));
}

TEST_F(DeferredTest, GracefulShutdownWaitsForADeferredAnswer) {
  Start([this](http::Request&, http::ResponseWriter& w) {
    Spawn([this, &w, l = w.Defer()]() mutable {
      gate_.Wait();
      w.Write("worth the wait");
      l.Done();
    });
  });
  Client c(port_);
  c.Send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(gate_.WaitForWaiters(1));
  server_->Shutdown();
  EXPECT_NE(served_.wait_for(200ms), std::future_status::ready);
  gate_.Open();
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "worth the wait");
  EXPECT_TRUE(r->closed);
  ASSERT_EQ(served_.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(served_.get().ok());
  server_.reset();
}

// In process, through the test kit, as a server serves: the completion
// steps run once the handler has returned and the Later is done.
TEST(InProcessDeferred, CompletesWhenBothTheHandlerAndTheLaterAreDone) {
  testkit::InProcess kit;
  std::vector<std::string> ran;
  std::optional<http::Later> kept;
  auto req = http::Request::Make("GET", "/");
  http::ResponseWriter w;
  auto served = kit.Start(
      [&](http::Request&, http::ResponseWriter& writer) {
        writer.OnComplete([&] { ran.push_back("first " + std::to_string(writer.Status())); });
        kept = writer.Defer();
        EXPECT_EQ(&kept->Loop(), &kit.Loop());
        writer.OnComplete([&] { ran.push_back("second " + std::to_string(writer.Status())); });
      },
      req, w);
  EXPECT_TRUE(w.Deferred());
  EXPECT_FALSE(served.Complete());
  w.WriteHeader(204);
  auto moved = std::move(*kept);
  kept->Done();  // moved from: nothing to do
  EXPECT_TRUE(ran.empty());
  auto copy = moved;
  moved.Done();
  EXPECT_TRUE(served.Complete());
  EXPECT_EQ(ran, (std::vector<std::string>{"second 204", "first 204"}));
  copy.Done();  // a copy shares the response: it went out once
  moved = http::Later();
  EXPECT_EQ(ran.size(), 2U);

  // Done inside the handler: complete once the handler has returned.
  http::ResponseWriter inside;
  auto now = kit.Start(
      [&](http::Request&, http::ResponseWriter& writer) {
        writer.Defer().Done();
        writer.OnComplete([&] { ran.emplace_back("inside"); });
      },
      req, inside);
  EXPECT_TRUE(now.Complete());
  EXPECT_EQ(ran.back(), "inside");
}

TEST(InProcessDeferred, LastCopyDroppedAnswers500AndCompletes) {
  testkit::InProcess kit;
  auto req = http::Request::Make("GET", "/");
  http::ResponseWriter first;
  http::ResponseWriter second;
  std::optional<http::Later> firstLater;
  std::optional<http::Later> secondLater;
  auto defer = [](std::optional<http::Later>& into) {
    return [&into](http::Request&, http::ResponseWriter& w) { into = w.Defer(); };
  };
  auto firstServed = kit.Start(defer(firstLater), req, first);
  auto secondServed = kit.Start(defer(secondLater), req, second);
  first.Header().Set("X-Gone", "yes");
  second.Write("kept");
  {
    http::Later copy = *firstLater;
    firstLater.reset();
    EXPECT_FALSE(firstServed.Complete());  // a copy is still alive
    // Assigning over a Later drops the response it stood for.
    copy = std::move(*secondLater);
    secondLater.reset();
    EXPECT_TRUE(firstServed.Complete());
    EXPECT_FALSE(secondServed.Complete());
  }
  EXPECT_TRUE(secondServed.Complete());
  EXPECT_EQ(first.Status(), 500);
  EXPECT_EQ(first.Body(), "Internal Server Error\n");
  EXPECT_EQ(first.Header().Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_FALSE(first.Header().Has("X-Gone"));
  EXPECT_EQ(second.Status(), 200);  // something was written: it stays
  EXPECT_EQ(second.Body(), "kept");
}

// Later steps run under the writer's recovery, as the handler ran under the
// framework's layers; without one, a failing step gets the core's answer.
TEST(InProcessDeferred, LaterStepsRunUnderTheWritersRecovery) {
  enum Call { kFinish, kRun };
  const struct {
    const char* name;
    Call call;
    bool fails;
    bool recovery;
    bool returned;     // what Run gave back
    bool completeNow;  // the response went out after the call
    int status;
    const char* body;
    bool closes;
  } cases[] = {
      {"finish", kFinish, false, true, false, true, 201, "step", false},
      {"finish fails", kFinish, true, true, false, true, 503, "recovered", false},
      {"finish fails, no recovery", kFinish, true, false, false, true, 500,
       "Internal Server Error\n", true},
      {"run goes on", kRun, false, true, true, false, 201, "step", false},
      {"run fails", kRun, true, true, false, true, 503, "recovered", false},
      {"run fails, no recovery", kRun, true, false, false, true, 500, "Internal Server Error\n",
       true},
  };
  testkit::InProcess kit;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto req = http::Request::Make("GET", "/");
    http::ResponseWriter w;
    std::optional<http::Later> later;
    auto served = kit.Start(
        [&](http::Request&, http::ResponseWriter& writer) {
          if (c.recovery) {
            writer.SetRecovery([](http::ResponseWriter& rw, const std::function<void()>& step) {
              try {
                step();
              } catch (const std::runtime_error&) {
                rw.Reset();
                rw.WriteHeader(503);
                rw.Write("recovered");
              }
            });
          }
          later = writer.Defer();
        },
        req, w);
    auto step = [&] {
      w.WriteHeader(201);
      w.Write("step");
      if (c.fails) {
        throw std::runtime_error("x");
      }
    };
    if (c.call == kFinish) {
      later->Finish(step);
    } else {
      EXPECT_EQ(later->Run(step), c.returned);
    }
    EXPECT_EQ(served.Complete(), c.completeNow);
    later->Finish([&] { w.Write(" and after"); });  // counts only when the response is still open
    later.reset();
    ASSERT_TRUE(served.Complete());
    EXPECT_EQ(w.Status(), c.status);
    EXPECT_EQ(w.Body(), std::string(c.body) + (c.completeNow ? "" : " and after"));
    EXPECT_EQ(w.ClosesAfter(), c.closes);
  }
}

TEST(InProcessDeferredDeathTest, DeferringWithoutADeferralOrTwiceEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        http::ResponseWriter w;
        (void)w.Defer();
      },
      "has no deferral");
  EXPECT_DEATH(
      {
        testkit::InProcess kit;
        auto req = http::Request::Make("GET", "/");
        http::ResponseWriter w;
        kit.Start(
            [](http::Request&, http::ResponseWriter& writer) {
              auto first = writer.Defer();
              (void)writer.Defer();
            },
            req, w);
      },
      "deferred already");
}

}  // namespace
