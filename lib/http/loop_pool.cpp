#include "http/loop_pool.hpp"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <thread>

namespace http::detail {
namespace {

// Set on a loop's thread by LeaveHandler when the thread is to leave the
// pool once it is back in its loop.
bool& leaveRequested() {
  thread_local bool leave = false;
  return leave;
}

// A loop that asked for no thread for this many ticks in a row keeps one
// thread less.
constexpr unsigned kCalmTicksBeforeShrinking = 50;
// After this many ticks with no handler anywhere and nothing left to shrink,
// the monitor sleeps until a handler begins.
constexpr unsigned kQuietTicksBeforeSleep = 50;

}  // namespace

std::chrono::steady_clock::time_point EventLoop::EnterHandler() {
  busy_.fetch_add(1);
  handlerStarts_.fetch_add(1);
  // Read after busy_ is raised: either this sees the monitor asleep, or the
  // monitor, raising the flag first, sees this thread busy.
  if (pool_.monitorAsleep_.load()) {
    pool_.wakeMonitor();
  }
  return std::chrono::steady_clock::now();
}

void EventLoop::LeaveHandler(std::chrono::steady_clock::time_point started) {
  const auto spent = std::chrono::steady_clock::now() - started;
  busyNanos_.fetch_add(
      static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(spent).count()));
  leaveIfExtra(busy_.fetch_sub(1) - 1);
}

bool EventLoop::leaveIfExtra(unsigned busy) {
  unsigned threads = threads_.load();
  while (threads > keep_.load() && threads - busy > 1) {
    if (threads_.compare_exchange_weak(threads, threads - 1)) {
      leaveRequested() = true;
      return true;
    }
  }
  return false;
}

LoopPool::LoopPool(LoopPoolOptions options) : options_(options) {
  loops_.reserve(options_.loops);
  for (unsigned i = 0; i < std::max(options_.loops, 1U); ++i) {
    loops_.push_back(std::make_unique<EventLoop>(*this));
  }
}

LoopPool::~LoopPool() {
  Stop();
}

void LoopPool::Start() {
  std::lock_guard lock(mutex_);
  if (started_ || exiting_) {
    return;
  }
  started_ = true;
  for (auto& loop : loops_) {
    spawnThreadLocked(*loop);
  }
  ++liveThreads_;
  std::thread([this] { monitorMain(); }).detach();
}

void LoopPool::Stop() {
  std::unique_lock lock(mutex_);
  exiting_ = true;
  for (auto& loop : loops_) {
    loop->work_.reset();
    loop->io_.stop();
  }
  changed_.notify_all();
  // Each thread's last step is to count itself out under the lock: once the
  // count is zero no thread touches the pool again.
  changed_.wait(lock, [&] { return liveThreads_ == 0; });
}

void LoopPool::Destroy() {
  loops_.clear();
}

unsigned LoopPool::ThreadCount() const {
  unsigned n = 0;
  for (const auto& loop : loops_) {
    n += loop->threads_.load();
  }
  return n;
}

void LoopPool::spawnThreadLocked(EventLoop& loop) {
  ++liveThreads_;
  loop.threads_.fetch_add(1);
  std::thread([this, &loop] { threadMain(loop); }).detach();
}

// Runs one handler of the loop, sleeping until one is ready. With a spin
// time set, a thread that finds nothing ready while a deferred response
// waits looks again for that long before it sleeps: work that is due any
// moment (a database's answer to a query just sent) is then taken without
// the cost of a wake-up. With no answer waiting, nothing is due soon: the
// thread sleeps at once instead of polling for nothing.
// False once the loop is stopped: its work guard keeps run_one from
// returning for want of work, so nothing run means stopped (asking
// stopped() on every turn would take the loop's lock once more).
bool LoopPool::runOne(EventLoop& loop) const {
  const auto spin = options_.spinBeforeSleep;
  if (spin.count() <= 0 || loop.waiting_.load(std::memory_order_relaxed) == 0) {
    return loop.io_.run_one() > 0;
  }
  if (loop.io_.poll_one() > 0) {
    return true;
  }
  const auto until = std::chrono::steady_clock::now() + spin;
  while (std::chrono::steady_clock::now() < until) {
    if (loop.io_.poll_one() > 0) {
      return true;
    }
  }
  return loop.io_.run_one() > 0;
}

void LoopPool::threadMain(EventLoop& loop) {
  leaveRequested() = false;
  while (runOne(loop)) {
    if (leaveRequested()) {
      break;  // the loop has an idle thread more than it keeps
    }
  }
  if (!leaveRequested()) {
    loop.threads_.fetch_sub(1);
  }
  std::lock_guard lock(mutex_);
  --liveThreads_;
  changed_.notify_all();
}

// Every millisecond while handlers run, for each loop: grow it when, for
// growAfter, its threads have all been in handlers that did not return;
// after calm ticks in a row it keeps one thread less. Handlers that return,
// however closely they follow one another, never grow a loop: it is doing
// its work, and a burst of clients would otherwise leave it with threads it
// does not need. Once nothing has run for a while and no loop has threads
// to shed, the monitor sleeps until the next handler begins.
void LoopPool::monitorMain() {
  const auto ticksToGrow = static_cast<unsigned>(
      std::max<std::chrono::milliseconds::rep>(options_.growAfter.count(), 1));
  std::unique_lock lock(mutex_);
  auto last = std::chrono::steady_clock::now();
  unsigned quietTicks = 0;
  while (!exiting_) {
    if (quietTicks >= kQuietTicksBeforeSleep) {
      sleepUntilWorkLocked(lock);
      quietTicks = 0;
      last = std::chrono::steady_clock::now();
      continue;
    }
    changed_.wait_for(lock, std::chrono::milliseconds(1));
    const auto now = std::chrono::steady_clock::now();
    const auto tick = static_cast<double>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(now - last).count());
    last = now;
    const bool quiet = quietLocked();
    for (auto& loop : loops_) {
      checkLoopLocked(*loop, tick, ticksToGrow);
    }
    quietTicks = quiet ? quietTicks + 1 : 0;
  }
  --liveThreads_;
  changed_.notify_all();
}

// Whether no handler ran anywhere since the last tick and every loop is
// back to one thread.
bool LoopPool::quietLocked() const {
  return std::all_of(loops_.begin(), loops_.end(), [](const auto& loop) {
    return loop->busy_.load() == 0 && loop->handlerStarts_.load() == loop->startsSeen_ &&
           loop->keep_.load() == 1 && loop->threads_.load() <= 1;
  });
}

void LoopPool::checkLoopLocked(EventLoop& loop, double tick, unsigned ticksToGrow) {
  const uint64_t starts = loop.handlerStarts_.load();
  const uint64_t nanos = loop.busyNanos_.load();
  const double used = static_cast<double>(nanos - loop.busyNanosSeen_) / tick;
  const unsigned threads = loop.threads_.load();
  const bool stuck = loop.busy_.load() >= threads && starts == loop.startsSeen_;
  loop.startsSeen_ = starts;
  loop.busyNanosSeen_ = nanos;
  loop.pressedTicks_ = stuck ? loop.pressedTicks_ + 1 : 0;
  if (loop.pressedTicks_ >= ticksToGrow && !loop.io_.stopped()) {
    loop.pressedTicks_ = 0;
    spawnThreadLocked(loop);
    loop.keep_.store(threads + 1);
    loop.calmTicks_ = 0;
  } else if (loop.keep_.load() > 1 && used < 0.5 * (loop.keep_.load() - 1)) {
    if (++loop.calmTicks_ >= kCalmTicksBeforeShrinking) {
      loop.keep_.fetch_sub(1);
      loop.calmTicks_ = 0;
    }
  } else {
    loop.calmTicks_ = 0;
  }
  if (loop.threads_.load() > loop.keep_.load()) {
    retireIdleThread(loop);
  }
}

// A thread beyond what the loop keeps leaves after a handler, but an idle
// one sleeps in the loop and sees no handler end: a step queued on the loop
// wakes one of them and lets it leave. One step is queued at a time; the
// next tick queues another while threads are still extra.
void LoopPool::retireIdleThread(EventLoop& loop) {
  if (loop.retiring_.exchange(true)) {
    return;
  }
  boost::asio::post(loop.io_, [&loop] {
    loop.retiring_.store(false);
    loop.leaveIfExtra(loop.busy_.load());
  });
}

void LoopPool::sleepUntilWorkLocked(std::unique_lock<std::mutex>& lock) {
  monitorAsleep_.store(true);
  // A handler that began before the flag went up is seen here; one that
  // begins after it sees the flag and wakes the monitor.
  const bool busy = std::any_of(loops_.begin(), loops_.end(),
                                [](const auto& loop) { return loop->busy_.load() > 0; });
  if (!busy) {
    changed_.wait(lock, [&] { return exiting_ || !monitorAsleep_.load(); });
  }
  monitorAsleep_.store(false);
}

void LoopPool::wakeMonitor() {
  if (monitorAsleep_.exchange(false)) {
    std::lock_guard lock(mutex_);
    changed_.notify_all();
  }
}

}  // namespace http::detail
