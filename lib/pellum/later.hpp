#pragma once
// A response that a handler finishes after it has returned, once asynchronous
// work is done (a database query run on the request's event loop):
//
//   void HandleGet(Context& ctx, http::ResponseWriter& w, http::Request&) {
//     pellum::Later later(ctx, w);
//     post::retrieveOn(*later.Loop(), id, [later, &w](auto post) mutable {
//       later.Finish([&] { w.Write(...); });
//     });
//   }
//
// Finish runs its step under the recovery layer, as the handler itself ran,
// and then sends the response; the request log's end line follows it. The
// writer and the request stay valid until then. Copies share one response;
// when the last copy goes without Finish, the answer is 500.
#include <functional>
#include <memory>

#include "http/message.hpp"
#include "pellum/context.hpp"

namespace pellum {

class Later {
 public:
  Later(Context& ctx, http::ResponseWriter& w);

  // The event loop serving the request; nullptr for a writer that no
  // server gave (the work may then complete on any thread).
  boost::asio::io_context* Loop() const;
  // Runs `step` under the recovery layer, then sends the response. Only the
  // first call of all copies counts.
  void Finish(const std::function<void()>& step);
  // Runs a step that goes on asynchronously (it starts more work, whose
  // reply finishes the response) under the recovery layer. When the step
  // fails, the recovery layer's answer goes out and false is returned.
  bool Run(const std::function<void()>& step);

 private:
  struct State {
    http::Later later;
    http::ResponseWriter* writer;
    std::function<void(http::ResponseWriter&, const std::function<void()>&)> recover;
    bool finished;
  };
  std::shared_ptr<State> state_;
};

}  // namespace pellum
