// The mosaic job pool: every job runs, no more at once than the workers, in
// arrival order; a full queue and a job that waited past the time-out are
// answered busy without the mosaic being made.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "mosaic/job_pool.hpp"

namespace mosaic {
namespace {

using namespace std::chrono_literals;

// Holds every job that enters until Open().
class Gate {
 public:
  void Pass() {
    std::unique_lock lock(mu_);
    ++inside_;
    most_ = std::max(most_, inside_);
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
    --inside_;
  }
  void WaitInside(int n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return inside_ >= n; });
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  int Most() {
    std::lock_guard lock(mu_);
    return most_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int inside_ = 0;
  int most_ = 0;
  bool open_ = false;
};

TEST(JobPool, RunsEveryJobInArrivalOrderNoMoreAtOnceThanItsWorkers) {
  Gate gate;
  std::mutex mu;
  std::vector<int> started;
  std::atomic<int> done{0};
  {
    JobPool pool(2, 100);
    for (int i = 0; i < 8; ++i) {
      ASSERT_TRUE(pool.Submit([&, i] {
        {
          std::lock_guard lock(mu);
          started.push_back(i);
        }
        gate.Pass();
        ++done;
      }));
    }
    gate.WaitInside(2);
    EXPECT_EQ(pool.Running(), 2u);
    EXPECT_EQ(pool.Waiting(), 6u);
    gate.Open();
    while (done < 8) {
      std::this_thread::sleep_for(1ms);
    }
  }
  EXPECT_EQ(gate.Most(), 2);
  ASSERT_EQ(started.size(), 8u);
  // The first two were taken first and held there; after them a worker
  // may be preempted between taking a job and starting it, so with two
  // workers only the first two are certain.
  EXPECT_EQ(std::min(started[0], started[1]), 0);
  EXPECT_EQ(std::max(started[0], started[1]), 1);

  // One worker takes the jobs strictly in their order of arrival.
  std::vector<int> order;
  {
    JobPool pool(1, 100);
    for (int i = 0; i < 8; ++i) {
      ASSERT_TRUE(pool.Submit([&order, i] { order.push_back(i); }));
    }
    while (pool.Running() + pool.Waiting() > 0) {
      std::this_thread::sleep_for(1ms);
    }
  }
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
}

TEST(JobPool, AFullQueueRefusesAndRunMosaicAnswersBusyAtOnce) {
  Gate gate;
  JobPool pool(1, 1);
  ASSERT_TRUE(pool.Submit([&] { gate.Pass(); }));
  gate.WaitInside(1);
  ASSERT_TRUE(pool.Submit([] {}));  // waits
  EXPECT_FALSE(pool.Submit([] {}));

  std::promise<MosaicError> refused;
  MosaicJob job;
  job.options.queueTimeout = 3s;
  RunMosaic(pool, std::move(job), [&](auto result) { refused.set_value(result.error()); });
  const MosaicError error = refused.get_future().get();  // answered on this thread
  EXPECT_EQ(error.kind, MosaicError::Kind::kBusy);
  EXPECT_EQ(error.message, "busy: too many mosaics waiting, try again later");
  EXPECT_EQ(error.retryAfter, 3s);
  gate.Open();
}

// One worker busy with a long mosaic: the jobs behind it are answered busy
// when their time-out passes, while the long one still runs, and never made.
TEST(JobPool, AJobWaitingPastTheTimeOutIsBusyWhenItPassesNotWhenAWorkerIsFree) {
  Gate gate;
  JobPool pool(1, 10);
  ASSERT_TRUE(pool.Submit([&] { gate.Pass(); }));
  gate.WaitInside(1);
  struct Waiter {
    std::chrono::milliseconds timeout;
    std::promise<base::Result<MosaicResult, MosaicError>> answered;
    Clock::time_point at;
  };
  std::vector<Waiter> waiters(3);
  waiters[0].timeout = 30ms;
  waiters[1].timeout = 80ms;
  waiters[2].timeout = 30ms;
  const auto start = Clock::now();
  for (auto& w : waiters) {
    MosaicJob job;  // no upload: made, it would be "no picture uploaded"
    job.options.queueTimeout = w.timeout;
    RunMosaic(pool, std::move(job), [&w](auto result) {
      w.at = Clock::now();
      w.answered.set_value(std::move(result));
    });
  }
  for (auto& w : waiters) {
    auto answer = w.answered.get_future();
    ASSERT_EQ(answer.wait_for(10s), std::future_status::ready)
        << "answered only once a worker is free";
    auto result = answer.get();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().kind, MosaicError::Kind::kBusy);
    EXPECT_EQ(result.error().message, "busy: no room for this mosaic within " +
                                          std::to_string(w.timeout.count()) +
                                          "ms, try again later");
    EXPECT_GE(w.at - start, w.timeout);
  }
  EXPECT_EQ(pool.Waiting(), 0u);
  gate.Open();
}

// Time-out 0 refuses only when there is no room: a free worker takes the job.
TEST(JobPool, ATimeOutOfZeroStillMakesAJobThatAFreeWorkerTakes) {
  JobPool pool(1, 10);
  for (int i = 0; i < 20; ++i) {
    while (pool.Running() > 0) {
      std::this_thread::sleep_for(1ms);  // the worker is free again
    }
    std::promise<MosaicError> answered;
    MosaicJob job;
    job.options.queueTimeout = 0ms;
    RunMosaic(pool, std::move(job), [&](auto result) { answered.set_value(result.error()); });
    EXPECT_EQ(answered.get_future().get().kind, MosaicError::Kind::kUndecodable);
  }
}

TEST(JobPool, StopFinishesTheRunningJobsAndDropsTheWaitingOnes) {
  Gate gate;
  JobPool pool(1, 10);
  std::atomic<int> ran{0};
  ASSERT_TRUE(pool.Submit([&] {
    gate.Pass();
    ++ran;
  }));
  gate.WaitInside(1);
  ASSERT_TRUE(pool.Submit([&] { ran += 10; }));
  // The worker is held in the first job, so the second waits until Stop
  // drops it; only then is the first let go.
  std::thread opener([&] {
    while (pool.Waiting() > 0) {
      std::this_thread::sleep_for(1ms);
    }
    gate.Open();
  });
  pool.Stop();
  opener.join();
  EXPECT_EQ(ran, 1);  // the running one finished, the waiting one never ran
  EXPECT_FALSE(pool.Submit([] {}));
}

TEST(JobPool, AJobWithinItsTimeIsMadeOnAWorker) {
  JobPool pool(1, 10);
  std::promise<std::pair<std::thread::id, MosaicError>> answered;
  MosaicJob job;
  RunMosaic(pool, std::move(job), [&](auto result) {
    answered.set_value({std::this_thread::get_id(), result.error()});
  });
  const auto [thread, error] = answered.get_future().get();
  EXPECT_NE(thread, std::this_thread::get_id());
  EXPECT_EQ(error.kind, MosaicError::Kind::kUndecodable);
  EXPECT_EQ(error.message, "no picture uploaded");
}

}  // namespace
}  // namespace mosaic
