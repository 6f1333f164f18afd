#pragma once
// Handler chains and the per-request context they share.
//
// A request runs through a chain of handlers: the pipeline stages, then the
// handlers of the matched route. Each handler gets the Context; it can leave
// a typed value there for the handlers after it (ctx.Set<Post>(post), later
// ctx.Get<Post>()), and it ends the chain by writing an answer: once the
// response has a status, no further handler runs. A wrapping stage (logging,
// recovery) calls Next() to run the rest of the chain inside it.
#include <any>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>
#include <vector>

#include "http/message.hpp"

namespace varnel {

class Context;
using HandlerFunc = std::function<void(Context&)>;

// A request that cannot go on. Thrown by a handler (through Fail), caught by
// the recovery stage, which logs the message with the trace of where it was
// thrown and answers 500.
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

class Context {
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

 private:
  [[noreturn]] static void missing(const char* typeName);

  http::Request& request_;
  http::ResponseWriter& response_;
  std::vector<std::pair<std::string, std::string>> params_;
  std::vector<std::pair<std::type_index, std::any>> values_;
  std::vector<const HandlerFunc*> chain_;
  size_t next_ = 0;
};

}  // namespace varnel
