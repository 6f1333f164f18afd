#pragma once
// The threads that make mosaics: a fixed number of workers, each running one
// job at a time from one queue in arrival order, so that the threads which
// received the uploads (a server's event loops) never run mosaic work and
// the jobs in flight are bounded by the cores. A job that waits past its
// deadline is taken out of the queue when the deadline passes and answered
// by its own expiry step instead of being made.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/reader.hpp"
#include "mosaic/mosaic.hpp"

namespace mosaic {

class JobPool {
 public:
  // `workers` threads (at least one) start at once; at most `queueLimit`
  // jobs wait beside those running.
  JobPool(size_t workers, size_t queueLimit);
  // Stop() if it was not called.
  ~JobPool();
  JobPool(const JobPool&) = delete;
  JobPool& operator=(const JobPool&) = delete;

  // Queues the job; false (and the job dropped) when the queue is full or
  // the pool is stopping. A job still waiting at `deadline` leaves the queue
  // then, unrun, and `expired` runs in its place on the pool's watcher
  // thread, whatever the jobs ahead of it are doing.
  bool Submit(std::function<void()> job);
  bool Submit(std::function<void()> job, std::chrono::steady_clock::time_point deadline,
              std::function<void()> expired);

  // Running jobs finish, waiting ones are dropped unrun, and no more are
  // taken; returns once the workers have ended. For a program that stops:
  // what the jobs answer to (a server's loops) must outlive them.
  void Stop();

  size_t Workers() const { return threads_.size(); }
  size_t Waiting();
  size_t Running();

 private:
  struct Queued {
    std::function<void()> job;
    std::chrono::steady_clock::time_point deadline;
    std::function<void()> expired;  // empty: the job waits as long as it takes
  };
  void work();
  // The watcher: takes out the jobs whose deadline passed and runs their
  // expiry steps. It sleeps until the earliest deadline of the queue.
  void watchDeadlines();

  std::mutex mu_;  // guards queue_, running_, stopping_ and deadlines_
  std::condition_variable wake_;
  std::condition_variable watch_;  // wakes the watcher: a deadline came, or a stop
  std::deque<Queued> queue_;
  size_t queueLimit_;
  size_t running_ = 0;
  size_t deadlines_ = 0;  // waiting jobs that have a deadline
  bool stopping_ = false;
  std::vector<std::thread> threads_;
  std::thread watcher_;
};

// TESSEL_JOBS when it is a positive number, else half the cores (each job
// runs four quadrant workers at once), at least two, and no more jobs than
// the memory budget holds of 12-megapixel pictures at once.
size_t MosaicWorkers();
// The pool of the process: MosaicWorkers() threads, 64 jobs waiting each.
JobPool& MosaicJobPool();

// One mosaic to make on a pool.
struct MosaicJob {
  Clock::time_point t0;                  // read before the upload was opened
  std::unique_ptr<base::Reader> upload;  // null: no file in the form
  int64_t tileSize = 0;
  MosaicLook look;
  MosaicOptions options;  // queueTimeout bounds the wait in the pool too
};
using MosaicDone = std::function<void(base::Result<MosaicResult, MosaicError>)>;

// Makes the mosaic on a worker of the pool and hands the result to `done`
// there (or on the caller's thread when the pool refuses the job at once).
// The time spent waiting in the pool counts against the queue time-out: a
// job still waiting when it passes is answered busy then, on the pool's
// watcher thread. The upload is released before `done` runs.
void RunMosaic(JobPool& pool, MosaicJob job, MosaicDone done);

// The error of a job that found no room within `waited`.
MosaicError BusyError(std::chrono::milliseconds waited);

}  // namespace mosaic
