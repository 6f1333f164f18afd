#pragma once
// An answer that an action finishes after it has returned, once asynchronous
// work is done (a database statement run on the request's event loop):
//
//   void PostController::Get() {
//     cairn::Later later = Defer();
//     orm.ReadOn(later.Loop(), post_, [this, later](cairn::orm::Status s) mutable {
//       later.Finish([&] { Data["json"] = ...; ServeJSON(); });
//     });
//   }
//
// The HTTP core's deferral (http::Later) under the framework's recovery
// layer: Finish runs its step as the action itself ran (a failure answers
// 500, with the error page in "dev"), then the controller's Finish() and the
// template, as after an action that answered at once; then the response goes
// out, and the request's log line with it. The request, its context and the
// controller stay valid until then. Copies share one answer; when the last
// copy goes without Finish, the request fails as any failure does.
#include <functional>
#include <memory>

#include "http/message.hpp"

namespace cairn {

class Context;

namespace detail {
struct Deferred;
struct Served;
}  // namespace detail

class Later {
 public:
  // Defers the answer of the request that the application serves in `ctx`.
  explicit Later(Context& ctx);

  // The event loop serving the request, where asynchronous work completes.
  boost::asio::io_context& Loop() const { return later_.Loop(); }
  // Runs `step` under the recovery layer, ends the action and sends the
  // response. Only the first call of all copies counts.
  void Finish(const std::function<void()>& step);
  // Runs a step that goes on asynchronously (it starts more work, whose
  // reply finishes the answer) under the recovery layer. When the step
  // fails, the recovery layer's answer goes out and false is returned.
  bool Run(const std::function<void()>& step);
  // Whether the client closed the connection meanwhile (http::Later's).
  bool ClientGone() const { return later_.ClientGone(); }

 private:
  // The request's first deferral: the core's, with the framework's recovery
  // for its later steps and the log line once it is complete.
  static void deferResponse(const std::shared_ptr<detail::Served>& served);

  std::shared_ptr<detail::Deferred> deferred_;  // keeps the request's context
  http::Later later_;
};

}  // namespace cairn
