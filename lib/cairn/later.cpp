#include "cairn/later.hpp"

#include <stdexcept>

#include "cairn/app.hpp"
#include "cairn/messages.hpp"
#include "cairn/served.hpp"
#include "http/answers.hpp"

namespace cairn {
namespace detail {

// The share of the Later copies of one request: when the last goes without
// Finish, the request has failed, and is answered as any failure.
struct Deferred {
  explicit Deferred(std::shared_ptr<Served> s) : served(std::move(s)) {}
  Deferred(const Deferred&) = delete;
  Deferred& operator=(const Deferred&) = delete;
  ~Deferred() {
    const std::lock_guard lock(served->mutex);
    if (!served->finished) {
      served->ctx.Application().failed(*served, messages::kDeferredDropped);
    }
  }

  std::shared_ptr<Served> served;
};

}  // namespace detail

Later::Later(Context& ctx) {
  std::shared_ptr<detail::Served> served = ctx.served_.lock();
  if (!served) {
    throw std::logic_error(std::string(messages::kDeferOutsideServing));
  }
  const std::lock_guard lock(served->mutex);
  deferred_ = served->deferred.lock();
  if (!deferred_) {
    if (!served->later) {
      deferResponse(served);
    }
    // A deferral made after every earlier copy went finds its answer sent:
    // its steps do nothing.
    deferred_ = std::make_shared<detail::Deferred>(served);
    served->deferred = deferred_;
  }
  later_ = *served->later;
}

void Later::deferResponse(const std::shared_ptr<detail::Served>& served) {
  http::ResponseWriter& w = served->ctx.Response();
  // The framework's recovery around the later steps. Weak: the writer may
  // outlive the request's state; only the Later copies run steps under it,
  // and they keep that state.
  w.SetRecovery([weak = std::weak_ptr<detail::Served>(served)](http::ResponseWriter& writer,
                                                               const std::function<void()>& step) {
    if (auto s = weak.lock()) {
      s->ctx.Application().guarded(*s, step);
    } else {
      http::AnswerInternalError(writer);
    }
  });
  served->later = w.Defer();
  // The log line waits for the final status; what it looks at stays until
  // it has run.
  w.OnComplete([served] {
    served->ctx.Application().logRequest(served->ctx, served->matched,
                                         std::chrono::steady_clock::now() - served->start);
  });
}

void Later::Finish(const std::function<void()>& step) {
  detail::Served& s = *deferred_->served;
  const std::lock_guard lock(s.mutex);
  if (s.finished) {
    return;  // the action failed after deferring, or another copy finished
  }
  const App& app = s.ctx.Application();
  later_.Finish([&] {
    step();
    if (s.controller) {
      app.endAction(*s.controller, s.ctx);
    }
  });
  // Sent now; under the lock, so that a failure of the action meanwhile
  // only logs.
  s.finished = true;
}

bool Later::Run(const std::function<void()>& step) {
  detail::Served& s = *deferred_->served;
  const std::lock_guard lock(s.mutex);
  if (s.finished) {
    return false;
  }
  return later_.Run(step);
}

}  // namespace cairn
