#include "mosaic/job_pool.hpp"

#include <algorithm>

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
}

JobPool::~JobPool() {
  Stop();
}

void JobPool::Stop() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    dropped.swap(queue_);
  }
  wake_.notify_all();
  for (std::thread& t : threads_) {
    if (t.joinable()) {
      t.join();
    }
  }
}

bool JobPool::Submit(std::function<void()> job) {
  {
    std::lock_guard lock(mu_);
    if (stopping_ || queue_.size() >= queueLimit_) {
      return false;
    }
    queue_.push_back(std::move(job));
  }
  wake_.notify_one();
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
    std::function<void()> job = std::move(queue_.front());
    queue_.pop_front();
    ++running_;
    lock.unlock();
    job();
    job = nullptr;  // what the job holds goes before the next one starts
    lock.lock();
    --running_;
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
  const bool taken = pool.Submit([shared, finish, queued, timeout] {
    const auto waited =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - queued);
    base::Result<MosaicResult, MosaicError> result{BusyError(timeout)};
    if (waited <= timeout) {
      shared->options.queueTimeout = timeout - waited;
      result = MakeMosaic(shared->t0, shared->upload.get(), shared->tileSize, shared->look,
                          shared->options);
      if (!result.ok() && result.error().kind == MosaicError::Kind::kBusy) {
        result = BusyError(timeout);  // the whole wait, in the pool and for memory
      }
    }
    shared->upload.reset();
    (*finish)(std::move(result));
  });
  if (!taken) {
    MosaicError full = BusyError(timeout);
    full.message = "busy: too many mosaics waiting, try again later";
    (*finish)(std::move(full));
  }
}

}  // namespace mosaic
