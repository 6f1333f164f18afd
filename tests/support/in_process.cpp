#include "in_process.hpp"

#include <condition_variable>
#include <mutex>

#include "http/answers.hpp"

namespace testkit {

// The in-process counterpart of the core's connection: the second of the
// handler's return and the Later's Done completes the response.
struct InProcess::Served::State final : http::Deferral {
  State(boost::asio::io_context& l, http::ResponseWriter& w) : loop(l), writer(w) {}

  boost::asio::io_context& Loop() const override { return loop; }
  void Completed() override {
    writer.Complete();
    std::lock_guard lock(mutex);
    complete = true;
    changed.notify_all();
  }

  boost::asio::io_context& loop;
  http::ResponseWriter& writer;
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
  http::RunHandler(handler, req, w, state, [](http::ResponseWriter& failed, std::string_view) {
    http::AnswerInternalError(failed);
    failed.CloseAfter();
  });
  http::HandlerReturned(*state, w);
  return Served(std::move(state));
}

bool InProcess::Serve(const http::Handler& handler, http::Request& req, http::ResponseWriter& w,
                      std::chrono::milliseconds timeout) {
  return Start(handler, req, w).Wait(timeout);
}

}  // namespace testkit
