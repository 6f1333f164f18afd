#include "mosaic/job_pool.hpp"

#include <algorithm>
#include <cstddef>

#include "base/elapsed.hpp"
#include "base/settings.hpp"
#include "mosaic/budget.hpp"
#include "mosaic/jpeg.hpp"

namespace mosaic {

JobPool::JobPool(size_t workers, size_t queueLimit) : queueLimit_(queueLimit) {
  const size_t count = std::max<size_t>(workers, 1);
  threads_.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    threads_.emplace_back([this] { work(); });
  }
  watcher_ = std::thread([this] { watchDeadlines(); });
}

JobPool::~JobPool() {
  Stop();
}

void JobPool::Stop() {
  std::deque<Queued> dropped;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    dropped.swap(queue_);
    deadlines_ = 0;
  }
  wake_.notify_all();
  watch_.notify_all();
  for (std::thread& t : threads_) {
    if (t.joinable()) {
      t.join();
    }
  }
  if (watcher_.joinable()) {
    watcher_.join();
  }
}

bool JobPool::Submit(std::function<void()> job) {
  return Submit(std::move(job), std::chrono::steady_clock::time_point::max(), {});
}

bool JobPool::Submit(std::function<void()> job, std::chrono::steady_clock::time_point deadline,
                     std::function<void()> expired) {
  const bool timed = static_cast<bool>(expired);
  {
    std::lock_guard lock(mu_);
    if (stopping_ || queue_.size() >= queueLimit_) {
      return false;
    }
    queue_.push_back(Queued{std::move(job), deadline, std::move(expired)});
    deadlines_ += timed ? 1 : 0;
  }
  wake_.notify_one();
  if (timed) {
    watch_.notify_one();
  }
  return true;
}

size_t JobPool::Waiting() {
  std::lock_guard lock(mu_);
  return queue_.size();
}

size_t JobPool::Running() {
  std::lock_guard lock(mu_);
  return running_;
}

void JobPool::work() {
  std::unique_lock lock(mu_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (stopping_) {
      return;
    }
    std::function<void()> job = std::move(queue_.front().job);
    deadlines_ -= queue_.front().expired ? 1 : 0;
    queue_.pop_front();
    ++running_;
    lock.unlock();
    job();
    job = nullptr;  // what the job holds goes before the next one starts
    lock.lock();
    --running_;
  }
}

void JobPool::watchDeadlines() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    if (deadlines_ == 0) {
      watch_.wait(lock, [this] { return stopping_ || deadlines_ > 0; });
      continue;
    }
    const auto now = std::chrono::steady_clock::now();
    auto earliest = std::chrono::steady_clock::time_point::max();
    std::vector<std::function<void()>> expired;
    // The first jobs are about to be taken by the workers that are free:
    // they found room in time, however late those workers wake.
    const size_t free = threads_.size() - std::min(running_, threads_.size());
    auto it = queue_.begin() + static_cast<std::ptrdiff_t>(std::min(free, queue_.size()));
    while (it != queue_.end()) {
      if (it->expired && it->deadline <= now) {
        expired.push_back(std::move(it->expired));
        --deadlines_;
        it = queue_.erase(it);
        continue;
      }
      if (it->expired) {
        earliest = std::min(earliest, it->deadline);
      }
      ++it;
    }
    if (!expired.empty()) {
      // Their answers go out without the lock: a full queue has room again.
      lock.unlock();
      for (auto& step : expired) {
        step();
      }
      expired.clear();
      lock.lock();
      continue;
    }
    if (earliest == std::chrono::steady_clock::time_point::max()) {
      watch_.wait(lock);  // every timed job is about to be taken
    } else {
      watch_.wait_until(lock, earliest);
    }
  }
}

size_t MosaicWorkers() {
  if (const uint64_t set = base::NumberOr("TESSEL_JOBS", 0); set > 0) {
    return static_cast<size_t>(std::min<uint64_t>(set, 1024));
  }
  const size_t cores = std::max<unsigned>(std::thread::hardware_concurrency(), 1);
  // More workers than the budget holds jobs of a phone photo's size would
  // only wait for memory; larger jobs wait for it in the budget as before.
  const uint64_t photo = MosaicJobBytes(4000, 3000, uint64_t{4} << 20);
  const auto byMemory = static_cast<size_t>(JobBudget().Capacity() / photo);
  return std::max<size_t>(2, std::min(cores / 2, byMemory));
}

JobPool& MosaicJobPool() {
  static JobPool pool(MosaicWorkers(), 64 * MosaicWorkers());
  return pool;
}

MosaicError BusyError(std::chrono::milliseconds waited) {
  // Trying again after about as long as this job waited gives the jobs in
  // flight time to finish.
  const auto retryAfter =
      std::max(std::chrono::seconds(1), std::chrono::ceil<std::chrono::seconds>(waited));
  return MosaicError{
      MosaicError::Kind::kBusy,
      "busy: no room for this mosaic within " + base::ElapsedText(waited) + ", try again later",
      retryAfter};
}

void RunMosaic(JobPool& pool, MosaicJob job, MosaicDone done) {
  const auto queued = Clock::now();
  const std::chrono::milliseconds timeout = job.options.queueTimeout;
  auto shared = std::make_shared<MosaicJob>(std::move(job));
  auto finish = std::make_shared<MosaicDone>(std::move(done));
  auto made = [shared, finish, queued, timeout] {
    // Taken in time (the watcher takes out the jobs that are not): what is
    // left of the time-out bounds the wait for memory.
    const auto waited =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - queued);
    shared->options.queueTimeout = std::max(timeout - waited, std::chrono::milliseconds(0));
    auto result = MakeMosaic(shared->t0, shared->upload.get(), shared->tileSize, shared->look,
                             shared->options);
    if (!result.ok() && result.error().kind == MosaicError::Kind::kBusy) {
      result = BusyError(timeout);  // the whole wait, in the pool and for memory
    }
    shared->upload.reset();
    (*finish)(std::move(result));
  };
  auto expired = [shared, finish, timeout] {
    shared->upload.reset();
    (*finish)(BusyError(timeout));
  };
  // Expired once it waited a whole millisecond past the time-out, the
  // precision of the setting.
  const auto deadline = queued + timeout + std::chrono::milliseconds(1);
  const bool taken = pool.Submit(std::move(made), deadline, std::move(expired));
  if (!taken) {
    MosaicError full = BusyError(timeout);
    full.message = "busy: too many mosaics waiting, try again later";
    (*finish)(std::move(full));
  }
}

}  // namespace mosaic
