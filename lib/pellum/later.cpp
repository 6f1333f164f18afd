#include "pellum/later.hpp"

namespace pellum {

Later::Later(Context& ctx, http::ResponseWriter& w)
    : state_(std::make_shared<State>(State{w.Defer(), &w, ctx.recover, false})) {}

boost::asio::io_context* Later::Loop() const {
  return state_->later.Loop();
}

void Later::Finish(const std::function<void()>& step) {
  if (state_->finished) {
    return;
  }
  state_->finished = true;
  if (state_->recover) {
    state_->recover(*state_->writer, step);
  } else {
    step();
  }
  state_->later.Done();
}

bool Later::Run(const std::function<void()>& step) {
  if (state_->finished) {
    return false;
  }
  bool wentOn = false;
  auto tracked = [&] {
    step();
    wentOn = true;
  };
  if (state_->recover) {
    state_->recover(*state_->writer, tracked);
  } else {
    tracked();
  }
  if (!wentOn && !state_->finished) {
    state_->finished = true;
    state_->later.Done();
  }
  return wentOn;
}

}  // namespace pellum
