// The loop's connections when no database answers: failed connects reach
// every statement's reply, and a loop destroyed with work pending drops it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "http/server.hpp"
#include "loop_kit.hpp"
#include "testkit.hpp"

namespace {

using namespace std::chrono_literals;
using loopkit::Replies;
using loopkit::Settings;

const pg::Statement kRead{"unit_read", "select $1::int8", loopkit::kOneInt8, 0,
                          pg::Sharing::kReads};
const pg::Statement kWrite{"", "select $1::int8", loopkit::kOneInt8, 0, pg::Sharing::kAlone};

// A loopback listener that accepts connections and then either closes each
// at once or holds it open without ever answering.
class FakeServer {
 public:
  enum Mode { kCloseAtOnce, kNeverAnswer };

  explicit FakeServer(Mode mode) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd_, 64) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "cannot listen";
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this, mode] {
      for (;;) {
        const int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) {
          return;  // the listener was shut down
        }
        accepted_.fetch_add(1);
        if (mode == kCloseAtOnce) {
          ::close(c);
        } else {
          std::lock_guard lock(mutex_);
          held_.push_back(c);
        }
      }
    });
  }
  ~FakeServer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
    for (int c : held_) {
      ::close(c);
    }
  }
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  std::string Port() const { return std::to_string(port_); }
  std::string Dsn() const {
    return "host=127.0.0.1 port=" + Port() +
           " user=nobody dbname=none sslmode=disable connect_timeout=30";
  }
  int Accepted() const { return accepted_.load(); }
  bool WaitForAccepted(int n) const {
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (Accepted() < n && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(2ms);
    }
    return Accepted() >= n;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::atomic<int> accepted_{0};
  std::mutex mutex_;
  std::vector<int> held_;
};

TEST(PipelineUnreachable, EveryStatementGetsAnErrorPromptly) {
  FakeServer closing(FakeServer::kCloseAtOnce);
  const struct {
    const char* name;
    std::string dsn;
    const char* mentions;  // in every message
  } cases[] = {
      {"refused", "host=127.0.0.1 sslmode=disable port=" + std::to_string(testkit::FreePort()),
       "127.0.0.1"},
      {"closed during start-up", closing.Dsn(), "closed"},
      {"no socket", "host=/nonexistent/qt-sockets port=5432", "/nonexistent/qt-sockets"},
      {"bad port", "host=127.0.0.1 port=notaport", "notaport"},
  };
  for (const auto& c : cases) {
    boost::asio::io_context io;
    const auto settings = Settings(c.dsn, 2);
    Replies replies(io);
    for (int round = 0; round < 2; ++round) {  // and again, once it has failed
      const size_t first = replies.size();
      for (int64_t i = 0; i < 4; ++i) {
        replies.Run(settings, i % 2 == 0 ? kRead : kWrite, loopkit::Int8(i));
      }
      // Replies run on the loop, never inside the call that gave the statement.
      for (size_t i = first; i < replies.size(); ++i) {
        EXPECT_FALSE(replies.Has(i)) << c.name;
      }
      const auto start = std::chrono::steady_clock::now();
      ASSERT_TRUE(replies.Wait()) << c.name;
      EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << c.name;
      for (size_t i = first; i < replies.size(); ++i) {
        EXPECT_EQ(replies[i].rfind("unavailable: ", 0), 0U) << c.name << ": " << replies[i];
        EXPECT_NE(replies[i].find(c.mentions), std::string::npos) << c.name << ": " << replies[i];
      }
      EXPECT_EQ(settings.budget->open.load(), 0U) << c.name;  // nothing counted stays open
    }
  }
}

// Every host of the list gets its own connect_timeout; the error names each.
TEST(PipelineUnreachable, EachSilentHostHasItsOwnTimeoutAndIsNamed) {
  FakeServer first(FakeServer::kNeverAnswer);
  FakeServer second(FakeServer::kNeverAnswer);
  boost::asio::io_context io;
  const std::string firstPort = first.Port();
  const std::string secondPort = second.Port();
  const auto settings = Settings("host=127.0.0.1,127.0.0.1 port=" + firstPort + "," + secondPort +
                                     " user=nobody dbname=none sslmode=disable connect_timeout=2",
                                 1);
  Replies replies(io);
  const auto start = std::chrono::steady_clock::now();
  const size_t read = replies.Run(settings, kRead, loopkit::Int8(1));
  ASSERT_TRUE(replies.Wait(20s));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 4s);  // both hosts were waited for, each for its own time-out
  EXPECT_LT(took, 6s);
  EXPECT_EQ(first.Accepted(), 1);
  EXPECT_EQ(second.Accepted(), 1);
  for (const std::string& p : {firstPort, secondPort}) {
    EXPECT_NE(replies[read].find("port " + p + " failed: timeout expired"), std::string::npos)
        << replies[read];
  }
  EXPECT_EQ(settings.budget->open.load(), 0U);
}

TEST(PipelineTeardown, DestroyingTheLoopDropsPendingRepliesUnrun) {
  FakeServer silent(FakeServer::kNeverAnswer);
  auto token = std::make_shared<int>(0);
  std::atomic<int> ran{0};
  {
    boost::asio::io_context io;
    const auto settings = Settings(silent.Dsn(), 3);
    auto give = [&](const pg::Statement& st, int64_t n) {
      pg::RunOnLoop(io, settings, st, loopkit::Int8(n),
                    [&ran, token](base::Result<pg::Result>) { ran.fetch_add(1); });
    };
    for (int64_t i = 0; i < 30; ++i) {
      give(i % 3 == 0 ? kWrite : kRead, i);
    }
    // Connections are being made (the server took them) when the loop goes;
    // some statements wait for them, some for the end of the loop's round.
    auto guard = boost::asio::make_work_guard(io);
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (silent.Accepted() < 1 && std::chrono::steady_clock::now() < until) {
      io.run_for(5ms);
    }
    ASSERT_GE(silent.Accepted(), 1);
    for (int64_t i = 0; i < 5; ++i) {
      give(kRead, i);
    }
    EXPECT_GT(token.use_count(), 1);
  }
  EXPECT_EQ(ran.load(), 0);
  EXPECT_EQ(token.use_count(), 1);  // every pending reply was destroyed
}

// A server whose handlers wait on statements that never get an answer is
// destroyed: the deferred responses are dropped with their loops, without
// a crash or a hang.
TEST(PipelineTeardown, ServerDestroyedWhileResponsesWaitOnStatements) {
  FakeServer silent(FakeServer::kNeverAnswer);
  const auto settings = Settings(silent.Dsn(), 2);
  std::atomic<int> deferred{0};
  auto server = std::make_unique<http::Server>([&](http::Request&, http::ResponseWriter& w) {
    auto later = std::make_shared<http::Later>(w.Defer());
    pg::RunOnLoop(later->Loop(), settings, kRead, loopkit::Int8(1),
                  [later, &w](base::Result<pg::Result> r) {
                    w.Write(loopkit::Text(r));
                    later->Done();
                  });
    deferred.fetch_add(1);
  });
  auto listener = http::ListenTcp("127.0.0.1:0");
  ASSERT_TRUE(listener.ok());
  const int port = listener->Port();
  auto served = std::async(std::launch::async, [&, l = std::move(*listener)]() mutable {
    return server->Serve(std::move(l));
  });
  std::vector<std::unique_ptr<testkit::Client>> clients;
  for (int i = 0; i < 4; ++i) {
    clients.push_back(std::make_unique<testkit::Client>(port));
    clients.back()->Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  }
  ASSERT_TRUE(silent.WaitForAccepted(1));
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (deferred.load() < 4 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(2ms);
  }
  ASSERT_EQ(deferred.load(), 4);
  server->Close();
  ASSERT_EQ(served.wait_for(10s), std::future_status::ready);
  server.reset();
  for (auto& c : clients) {
    auto r = c->Read(false, 5s);
    EXPECT_TRUE(!r || r->status == 500);  // dropped, or answered as a dropped Later
  }
}

// Slots say which statements are prepared on a connection: two statements
// given one slot would take each other's place, and the first meeting of
// the two ends the process instead of passing unseen.
TEST(PreparedSlotsDeathTest, TwoStatementsInOneSlotEndTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // other tests leave threads behind
  static constexpr pg::Type kNone[] = {pg::Type::kInferred};
  const pg::Statement first{"first", "select 1", {kNone, 0}, 4};
  const pg::Statement same{"first", "select 1", {kNone, 0}, 4};  // another copy of it
  const pg::Statement clash{"second", "select 2", {kNone, 0}, 4};
  pg::PreparedSlots slots;
  EXPECT_FALSE(slots.Has(first));
  slots.Set(first, true);
  EXPECT_TRUE(slots.Has(first));
  EXPECT_TRUE(slots.Has(same));
  EXPECT_DEATH(slots.Has(clash), "\"first\" and \"second\" were both given slot 4");
  EXPECT_DEATH(slots.Set(clash, true), "both given slot 4");
  slots.Set(first, false);
  EXPECT_FALSE(slots.Has(clash));  // a free slot is anyone's
}

}  // namespace
