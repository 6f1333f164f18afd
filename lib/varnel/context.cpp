#include "varnel/context.hpp"

#include <atomic>
#include <optional>

#include <boost/core/demangle.hpp>

#include "base/stack_trace.hpp"

#include "http/answers.hpp"

namespace varnel {

struct Panic::Frames {
  base::StackTrace stack;
};

namespace {

// Frames are captured as addresses at the throw (cheap) and given names
// only when the trace is printed.
std::string formatFrames(const base::StackTrace& stack) {
  // What lies below the framework's entry (the HTTP core, the event loop)
  // is the same for every request.
  const auto frames = stack.Frames([](std::string_view function) {
    return function.starts_with("varnel::App::Serve") ||
           function.starts_with("varnel::Context::proceed");
  });
  std::string out;
  for (size_t i = 0; i < frames.size(); ++i) {
    const auto& frame = frames[i];
    out += "\t" + std::to_string(i) + " " + (frame.function.empty() ? "??" : frame.function);
    if (!frame.file.empty()) {
      out += "\n\t\t" + frame.file + ":" + std::to_string(frame.line);
    }
    out += "\n";
  }
  return out;
}

}  // namespace

Panic::Panic(std::string message)
    : message_(std::move(message)),
      // The trace starts at the code that made the Panic (or called Fail).
      frames_(std::make_shared<Frames>(Frames{base::StackTrace::Capture(1, 64)})) {}

std::string Panic::Trace() const {
  return formatFrames(frames_->stack);
}

void Fail(std::string message) {
  throw Panic(std::move(message));
}

std::string CurrentTrace() {
  return formatFrames(base::StackTrace::Capture(1, 64));
}

std::string_view Context::Param(std::string_view name) const {
  for (const auto& [key, value] : params_) {
    if (key == name) {
      return value;
    }
  }
  return {};
}

void Context::SetParam(std::string name, std::string value) {
  params_.emplace_back(std::move(name), std::move(value));
}

void Context::missing(const char* typeName) {
  Fail("value not found for type " + boost::core::demangle(typeName));
}

void Context::Run(std::vector<const HandlerFunc*> handlers) {
  chain_ = std::move(handlers);
  next_ = 0;
  running_ = true;
  Next();
  settle();
}

void Context::Next() {
  while (next_ < chain_.size() && !Written() && !paused_) {
    const HandlerFunc& handler = *chain_[next_++];
    handler(*this);
  }
}

void Context::Append(const std::vector<HandlerFunc>& handlers) {
  for (const auto& h : handlers) {
    chain_.push_back(&h);
  }
}

void Context::resume(Continuation step) {
  {
    std::lock_guard lock(mutex_);
    --pending_;
    if (finished_) {
      return;
    }
    if (running_) {
      parked_.push_back(std::move(step));
      return;
    }
    running_ = true;
  }
  proceed(step);
  settle();
}

void Context::proceed(const Continuation& step) {
  paused_ = false;
  if (!step) {
    // The work lost its Later without continuing it.
    if (!Written()) {
      http::AnswerInternalError(response_);
    }
    return;
  }
  // Under the recovery stage, which set the writer's recovery; without
  // one, a failure gets the answer the HTTP core gives to a failed handler.
  response_.Recovered([&] {
    step();
    Next();
  });
}

void Context::settle() {
  for (;;) {
    std::optional<Continuation> next;
    std::vector<Continuation> stale;
    bool finish = false;
    {
      std::lock_guard lock(mutex_);
      if (!parked_.empty() && !Written()) {
        next = std::move(parked_.front());
        parked_.erase(parked_.begin());
      } else {
        running_ = false;
        // An answer ends the chain even while a Later is still out: what
        // that Later continues later is no longer wanted.
        if (deferred_ && !finished_ && (Written() || pending_ == 0)) {
          finished_ = true;
          finish = true;
          stale = std::move(parked_);
          parked_.clear();
        }
      }
    }
    if (next) {
      proceed(*next);
      continue;
    }
    if (finish) {
      later_.Done();
    }
    return;
  }
}

struct Later::State {
  State(Context* c, std::shared_ptr<Context> k) : ctx(c), keep(std::move(k)) {}
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State() {
    if (!continued.exchange(true)) {
      ctx->resume(nullptr);
    }
  }

  Context* ctx;
  std::shared_ptr<Context> keep;
  std::atomic<bool> continued{false};
};

Later::Later(Context& ctx) {
  if (!ctx.deferred_) {
    ctx.later_ = ctx.response_.Defer();
    ctx.deferred_ = true;
  }
  ctx.paused_ = true;
  {
    std::lock_guard lock(ctx.mutex_);
    ++ctx.pending_;
  }
  state_ = std::make_shared<State>(&ctx, ctx.weak_from_this().lock());
}

boost::asio::io_context& Later::Loop() const {
  return state_->ctx->later_.Loop();
}

bool Later::ClientGone() const {
  return state_->ctx->later_.ClientGone();
}

void Later::Continue(std::function<void()> step) {
  if (state_->continued.exchange(true)) {
    return;
  }
  if (!step) {
    step = [] {};
  }
  state_->ctx->resume(std::move(step));
}

}  // namespace varnel
