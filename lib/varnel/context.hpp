#pragma once
// Handler chains and the per-request context they share.
//
// A request runs through a chain of handlers: the pipeline stages, then the
// handlers of the matched route. Each handler gets the Context; it can leave
// a typed value there for the handlers after it (ctx.Set<Post>(post), later
// ctx.Get<Post>()), and it ends the chain by writing an answer: once the
// response has a status, no further handler runs. A wrapping stage (logging,
// recovery) calls Next() to run the rest of the chain inside it.
//
// A handler that waits for asynchronous work (a database query on the
// request's event loop) takes a Later: the chain pauses after that handler
// and the response is held back; the Later's Continue step, run when the
// work is done, picks the chain up again, and the response goes out once
// the chain has ended:
//
//   void Load(Context& ctx) {
//     Later later(ctx);
//     store::LoadOn(later.Loop(), id, [later, &ctx](Record record) mutable {
//       later.Continue([&ctx, record = std::move(record)] { ctx.Set(record); });
//     });
//   }
//
// The steps of one request never run at the same time, but they may run on
// another thread and after the call that started them has returned: a
// Continue step owns what it uses. A wrapping stage whose work after Next()
// must see the final answer registers it with Response().OnComplete() when
// the response is Deferred(); the recovery stage protects later steps too,
// as the writer's http::Recovery.
#include <any>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>
#include <vector>

#include "http/message.hpp"

namespace varnel {

class Context;
using HandlerFunc = std::function<void(Context&)>;
// A stage's part that runs once the head of a request with a body is
// complete, before the body is received (App::UseAtHead).
using HeadStep = std::function<void(http::Request&, http::ResponseWriter&)>;

// A request that cannot go on. Thrown by a handler (through Fail), caught by
// the recovery stage, which logs the message with the trace of where it was
// thrown and answers 500. Like pellum's Failure, it is no base::Error: it
// only ever goes from a handler to its framework's recovery layer.
class Panic : public std::exception {
 public:
  explicit Panic(std::string message);
  const char* what() const noexcept override { return message_.c_str(); }
  // The call stack at the throw, one frame per line.
  std::string Trace() const;

  struct Frames;

 private:
  std::string message_;
  std::shared_ptr<const Frames> frames_;
};

// Ends the current request as failed (see Panic).
[[noreturn]] void Fail(std::string message);

// The call stack of the caller, one frame per line.
std::string CurrentTrace();

class Context : public std::enable_shared_from_this<Context> {
 public:
  Context(http::Request& request, http::ResponseWriter& response)
      : request_(request), response_(response) {}
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  http::Request& Request() { return request_; }
  http::ResponseWriter& Response() { return response_; }

  // True once the answer has a status: the chain ends there.
  bool Written() const { return response_.HeaderWritten(); }

  // A parameter of the matched route pattern (":id"), or "" when none.
  std::string_view Param(std::string_view name) const;
  void SetParam(std::string name, std::string value);

  // Leaves a value of type T for later handlers (replacing an earlier one).
  template <class T>
  void Set(T value) {
    for (auto& [type, held] : values_) {
      if (type == typeid(T)) {
        held = std::move(value);
        return;
      }
    }
    values_.emplace_back(typeid(T), std::any(std::move(value)));
  }
  // The value of type T left by an earlier handler, or nullptr.
  template <class T>
  T* Find() {
    for (auto& [type, held] : values_) {
      if (type == typeid(T)) {
        return std::any_cast<T>(&held);
      }
    }
    return nullptr;
  }
  // The value of type T; a chain that lacks it fails the request.
  template <class T>
  T& Get() {
    if (T* found = Find<T>()) {
      return *found;
    }
    missing(typeid(T).name());
  }

  // Runs the chain: each handler in turn until one writes the answer.
  void Run(std::vector<const HandlerFunc*> handlers);
  // Runs the handlers after the current one (from a wrapping handler).
  void Next();
  // Adds handlers at the end of the chain (the router adds its route's).
  void Append(const std::vector<HandlerFunc>& handlers);

  // The matched route's number in the request metrics (0: none).
  void SetMetricsRoute(int route) { metricsRoute_ = route; }
  int MetricsRoute() const { return metricsRoute_; }

 private:
  friend class Later;
  [[noreturn]] static void missing(const char* typeName);

  // A Later's continuation: a step, or nothing when the Later was dropped.
  using Continuation = std::function<void()>;
  void resume(Continuation step);
  void proceed(const Continuation& step);
  // Runs what waits for the chain, then sends a deferred response once the
  // chain has ended.
  void settle();

  http::Request& request_;
  http::ResponseWriter& response_;
  std::vector<std::pair<std::string, std::string>> params_;
  std::vector<std::pair<std::type_index, std::any>> values_;
  std::vector<const HandlerFunc*> chain_;
  size_t next_ = 0;
  int metricsRoute_ = 0;

  // Only the thread running the chain touches these.
  http::Later later_;
  bool deferred_ = false;
  bool paused_ = false;  // a handler took a Later: the chain waits for it
  // Shared with the threads that continue a Later.
  std::mutex mutex_;
  bool running_ = false;              // some thread runs the chain
  bool finished_ = false;             // the response went out
  int pending_ = 0;                   // Laters not yet continued
  std::vector<Continuation> parked_;  // continued while the chain ran
};

// A handler's claim on a response that is finished later (see above).
// Copies share one claim. Made inside a handler, from a Context that
// App::Serve made (which the Later keeps alive), or one that outlives it.
class Later {
 public:
  explicit Later(Context& ctx);

  // The event loop serving the request, where the work should complete.
  boost::asio::io_context& Loop() const;
  // Runs `step` under the recovery stage, then the rest of the chain. Only
  // the first call of all copies counts; when the last copy goes without
  // one, the answer is 500.
  void Continue(std::function<void()> step);
  // Whether the client closed the connection meanwhile (http::Later's).
  bool ClientGone() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace varnel
