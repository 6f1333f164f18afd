#include "http/loop_pool.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/post.hpp>
#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "gate.hpp"

using namespace std::chrono_literals;

namespace {

using http::detail::EventLoop;
using http::detail::LoopPool;
using httptest::Gate;

// Runs `body` on the loop as the server runs a handler there.
template <typename Body>
void runHandler(EventLoop& loop, Body body) {
  boost::asio::post(loop.Io(), [&loop, body = std::move(body)]() mutable {
    const auto started = loop.EnterHandler();
    body();
    loop.LeaveHandler(started);
  });
}

// Opens the gate on the way out, so that no pool thread is still held when
// the pool stops, whatever the test ends with.
struct OpenOnExit {
  explicit OpenOnExit(Gate& g) : gate(g) {}
  OpenOnExit(const OpenOnExit&) = delete;
  OpenOnExit& operator=(const OpenOnExit&) = delete;
  ~OpenOnExit() { gate.Open(); }
  Gate& gate;
};

bool eventually(const std::function<bool()>& holds, std::chrono::milliseconds step = 10ms) {
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (!holds()) {
    if (std::chrono::steady_clock::now() > until) {
      return false;
    }
    std::this_thread::sleep_for(step);
  }
  return true;
}

long voluntarySwitches() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_nvcsw;
}

// Started from a pool that has been idle long enough for its monitor to
// sleep: the blocked handler must still wake it. Once the loop is calm its
// extra thread leaves, both while handlers go on ending on it and while
// nothing runs at all (an idle thread sees no handler end).
TEST(LoopPool, GrowsWhenEveryThreadBlocksAndShrinksWhenCalmAgain) {
  for (const bool handlersGoOn : {true, false}) {
    SCOPED_TRACE(handlersGoOn ? "handlers go on" : "idle after");
    Gate gate;
    LoopPool pool({.loops = 1, .growAfter = 1ms});
    OpenOnExit release{gate};
    pool.Start();
    std::this_thread::sleep_for(200ms);
    ASSERT_EQ(pool.ThreadCount(), 1U);

    runHandler(pool.First(), [&] { gate.Wait(); });
    ASSERT_TRUE(gate.WaitForWaiters(1));
    std::promise<std::thread::id> ranOn;
    runHandler(pool.First(), [&] { ranOn.set_value(std::this_thread::get_id()); });
    auto ran = ranOn.get_future();
    ASSERT_EQ(ran.wait_for(10s), std::future_status::ready) << "the loop did not grow";
    EXPECT_NE(ran.get(), std::this_thread::get_id());
    EXPECT_EQ(pool.ThreadCount(), 2U);

    gate.Open();
    EXPECT_TRUE(eventually(
        [&] {
          if (handlersGoOn) {
            runHandler(pool.First(), [] {});
          }
          return pool.ThreadCount() == 1;
        },
        20ms));
    // Back at rest, the loop still serves.
    std::promise<void> served;
    runHandler(pool.First(), [&] { served.set_value(); });
    EXPECT_EQ(served.get_future().wait_for(10s), std::future_status::ready);
  }
}

// Handlers that each return at once but follow one another without a pause
// (a burst of clients, a loop answering database replies) keep its thread
// busy without blocking it: the loop keeps its one thread. The long
// growAfter keeps a thread that was merely preempted from looking stuck.
TEST(LoopPool, ShortHandlersThatKeepItsThreadBusyDoNotGrowIt) {
  std::atomic<bool> stop{false};
  std::atomic<unsigned> ran{0};
  LoopPool pool({.loops = 1, .growAfter = 100ms});
  pool.Start();
  EventLoop& loop = pool.First();
  std::function<void()> next = [&] {
    const auto until = std::chrono::steady_clock::now() + 300us;
    while (std::chrono::steady_clock::now() < until) {
    }
    ran.fetch_add(1);
    if (!stop.load()) {
      runHandler(loop, next);
    }
  };
  runHandler(loop, next);
  unsigned most = 0;
  const auto until = std::chrono::steady_clock::now() + 1s;
  while (std::chrono::steady_clock::now() < until) {
    most = std::max(most, pool.ThreadCount());
    std::this_thread::sleep_for(5ms);
  }
  stop.store(true);
  pool.Stop();  // before `next` goes
  EXPECT_GT(ran.load(), 100U);
  EXPECT_EQ(most, 1U);
}

TEST(LoopPool, AnIdleMonitorSleepsInsteadOfTicking) {
  LoopPool pool({.loops = 2});
  pool.Start();
  std::promise<void> done;
  runHandler(pool.Next(), [&] { done.set_value(); });
  done.get_future().wait();
  std::this_thread::sleep_for(300ms);  // the quiet spell before the monitor sleeps
  const long before = voluntarySwitches();
  std::this_thread::sleep_for(300ms);
  // A monitor ticking every millisecond would switch some 300 times.
  EXPECT_LT(voluntarySwitches() - before, 30);
}

std::chrono::nanoseconds processTime() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

// A loop that runs out of work spins before it sleeps only while one of its
// responses waits to be answered: without one, nothing is due soon.
TEST(LoopPool, SpinsBeforeSleepingOnlyWhileAResponseWaits) {
  const struct {
    const char* name;
    bool responseWaits;
    bool spins;
  } cases[] = {
      {"no response waiting", false, false},
      {"a deferred response waiting", true, true},
  };
  for (const auto& c : cases) {
    LoopPool pool({.loops = 1, .spinBeforeSleep = std::chrono::microseconds(200'000)});
    pool.Start();
    EventLoop& loop = pool.First();
    if (c.responseWaits) {
      loop.ResponseDeferred();
    }
    std::promise<void> done;
    runHandler(loop, [&] { done.set_value(); });
    done.get_future().wait();
    const auto before = processTime();
    std::this_thread::sleep_for(150ms);
    const auto spent = processTime() - before;
    // A spinning thread burns the time it is given; a sleeping one next to
    // none.
    EXPECT_EQ(spent > 15ms, c.spins) << c.name << ": " << spent.count() << " ns";
    if (c.responseWaits) {
      loop.DeferredResponseSent();
    }
    pool.Stop();
  }
}

}  // namespace
