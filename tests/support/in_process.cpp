#include "in_process.hpp"

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "http/answers.hpp"

namespace testkit {

// The in-process counterpart of the core's connection: a deferred response
// resumes it, and the second of the handler's return and the Later's Done
// completes the response.
struct InProcess::Served::State final : http::Deferral {
  State(boost::asio::io_context& l, http::ResponseWriter& w) : loop(l), writer(w) {}

  void Resume() override {
    if (unfinished.fetch_sub(1) == 1) {
      writer.Complete();
      std::lock_guard lock(mutex);
      complete = true;
      changed.notify_all();
    }
  }
  boost::asio::io_context& Loop() const override { return loop; }

  boost::asio::io_context& loop;
  http::ResponseWriter& writer;
  std::atomic<int> unfinished{2};  // the handler's return and the Later's Done
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  bool complete = false;  // guarded by mutex
};

bool InProcess::Served::Complete() const {
  std::lock_guard lock(state_->mutex);
  return state_->complete;
}

bool InProcess::Served::Wait(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, timeout, [&] { return state_->complete; });
}

InProcess::InProcess()
    : work_(boost::asio::make_work_guard(loop_)), thread_([this] { loop_.run(); }) {}

InProcess::~InProcess() {
  work_.reset();
  loop_.stop();
  thread_.join();
}

InProcess::Served InProcess::Start(const http::Handler& handler, http::Request& req,
                                   http::ResponseWriter& w) {
  auto state = std::make_shared<Served::State>(loop_, w);
  w.SetDeferral(state);
  try {
    handler(req, w);
  } catch (...) {
    http::AnswerInternalError(w);
    w.CloseAfter();
  }
  w.SetDeferral(nullptr);
  if (!w.Deferred()) {
    state->unfinished.store(1);  // nothing else to wait for
  }
  state->Resume();
  return Served(std::move(state));
}

bool InProcess::Serve(const http::Handler& handler, http::Request& req, http::ResponseWriter& w,
                      std::chrono::milliseconds timeout) {
  return Start(handler, req, w).Wait(timeout);
}

}  // namespace testkit
