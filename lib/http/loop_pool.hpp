#pragma once
// The server's elastic pool of event loops (internal to the HTTP core).
//
// Each loop normally has one thread, so the connections on it are served
// without any cross-thread hand-over, and their handlers run on that thread.
// When every thread of a loop is inside a handler that has not returned for
// a while (a handler that blocks), the pool's monitor adds a thread to that
// loop so its other connections go on; once the loop has been calm for a
// while the extra threads leave, whether or not handlers still run on it.
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace http::detail {

class LoopPool;

// One event loop with the threads that run it.
class EventLoop {
 public:
  explicit EventLoop(LoopPool& pool) : pool_(pool) {}
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;
  ~EventLoop() = default;

  boost::asio::io_context& Io() { return io_; }

  // The calling thread, one of this loop's, enters a handler: it counts as
  // busy until LeaveHandler, which takes the value returned here.
  std::chrono::steady_clock::time_point EnterHandler();
  // After a handler, the calling thread leaves the pool when the loop has
  // more threads than it keeps and another of them is idle.
  void LeaveHandler(std::chrono::steady_clock::time_point started);

  // Threads serving the loop now.
  unsigned Threads() const { return threads_.load(); }

  // A response on the loop was deferred (its answer waits on asynchronous
  // work, such as a database's reply), and later sent: only while some
  // answer waits is work due any moment, worth spinning for.
  void ResponseDeferred() { waiting_.fetch_add(1, std::memory_order_relaxed); }
  void DeferredResponseSent() { waiting_.fetch_sub(1, std::memory_order_relaxed); }

 private:
  friend class LoopPool;

  // The calling thread, one of this loop's, leaves once back in the loop
  // when the loop has more threads than it keeps and, of the others, at
  // least one is not inside a handler (`busy` of them are).
  bool leaveIfExtra(unsigned busy);

  LoopPool& pool_;
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_ =
      boost::asio::make_work_guard(io_);
  std::atomic<unsigned> threads_{0};
  std::atomic<unsigned> busy_{0};
  std::atomic<unsigned> keep_{1};  // threads the loop keeps when they idle
  std::atomic<uint64_t> handlerStarts_{0};
  std::atomic<uint64_t> busyNanos_{0};  // time spent in handlers that returned
  std::atomic<unsigned> waiting_{0};    // deferred responses not yet sent
  std::atomic<bool> retiring_{false};   // a step that retires an idle thread is queued
  // The monitor's own bookkeeping, under the pool's mutex.
  uint64_t startsSeen_ = 0;
  uint64_t busyNanosSeen_ = 0;
  unsigned calmTicks_ = 0;
  unsigned pressedTicks_ = 0;  // ticks in a row that asked for another thread
};

struct LoopPoolOptions {
  unsigned loops = 1;
  // A loop gets another thread once all its threads have been in handlers
  // that did not return for this long.
  std::chrono::milliseconds growAfter{1};
  // How long a thread that ran out of work looks for more before it sleeps,
  // when a deferred response of the loop waits.
  std::chrono::microseconds spinBeforeSleep{0};
};

class LoopPool {
 public:
  explicit LoopPool(LoopPoolOptions options);
  LoopPool(const LoopPool&) = delete;
  LoopPool& operator=(const LoopPool&) = delete;
  ~LoopPool();

  // Starts one thread for each loop, and the monitor; later calls do nothing.
  void Start();
  // The loops in turn, to spread connections over them.
  EventLoop& Next() { return *loops_[next_.fetch_add(1) % loops_.size()]; }
  EventLoop& First() { return *loops_.front(); }

  // Stops every loop and returns once all of the pool's threads have left.
  // Work still queued stays queued, unrun.
  void Stop();
  // After Stop: destroys the loops and the work still queued on them (which
  // may hold references to the pool's owner).
  void Destroy();

  // Threads serving the loops now (for tests).
  unsigned ThreadCount() const;

 private:
  friend class EventLoop;

  void spawnThreadLocked(EventLoop& loop);
  bool runOne(EventLoop& loop) const;
  void threadMain(EventLoop& loop);
  void monitorMain();
  void checkLoopLocked(EventLoop& loop, double tick, unsigned ticksToGrow);
  static void retireIdleThread(EventLoop& loop);
  bool quietLocked() const;
  void sleepUntilWorkLocked(std::unique_lock<std::mutex>& lock);
  void wakeMonitor();

  const LoopPoolOptions options_;
  std::vector<std::unique_ptr<EventLoop>> loops_;
  std::atomic<size_t> next_{0};

  // Guards liveThreads_, started_, exiting_ and the loops' monitor
  // bookkeeping; changed_ signals the first three and a wake-up of the
  // monitor.
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  unsigned liveThreads_ = 0;
  bool started_ = false;
  bool exiting_ = false;
  // Set while the monitor sleeps through a quiet spell; the first handler
  // after it wakes the monitor. Read on every handler entry, written only
  // when the monitor falls asleep or wakes: on a line of its own.
  alignas(64) std::atomic<bool> monitorAsleep_{false};
};

}  // namespace http::detail
