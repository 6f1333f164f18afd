#pragma once
// An answer that an action finishes after it has returned, once asynchronous
// work is done (a database statement run on the request's event loop):
//
//   void PostController::Get() {
//     cairn::Later later = Defer();
//     orm.ReadOn(*later.Loop(), post_, [this, later](cairn::orm::Status s) mutable {
//       later.Finish([&] { Data["json"] = ...; ServeJSON(); });
//     });
//   }
//
// Finish runs its step under the recovery layer, as the action itself ran,
// then the controller's Finish() and the template, as after an action that
// answered at once; then the response goes out, and the request's log line
// with it. The request, its context and the controller stay valid until
// then. Copies share one answer; when the last copy goes without Finish,
// the answer is 500.
#include <functional>
#include <memory>

namespace boost::asio {
class io_context;
}

namespace cairn {

class Context;

namespace detail {
struct Deferred;
}

class Later {
 public:
  // Defers the answer of the request that the application serves in `ctx`.
  explicit Later(Context& ctx);

  // The event loop serving the request; nullptr for a writer that no server
  // gave (the work may then complete on any thread, or at once).
  boost::asio::io_context* Loop() const;
  // Runs `step` under the recovery layer, ends the action and sends the
  // response. Only the first call of all copies counts.
  void Finish(const std::function<void()>& step);
  // Runs a step that goes on asynchronously (it starts more work, whose
  // reply finishes the answer) under the recovery layer. When the step
  // fails, the recovery layer's answer goes out and false is returned.
  bool Run(const std::function<void()>& step);

 private:
  std::shared_ptr<detail::Deferred> deferred_;
};

}  // namespace cairn
