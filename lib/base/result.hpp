#pragma once
// Errors are values: every operation that can fail returns a Result, holding
// either its value or an Error beside it. Callers check it at once.
//
// An Error's message is for people; its code is what callers branch on, so
// that no caller ever compares message text.
#include <string>
#include <utility>
#include <variant>

namespace base {

// The kinds of failure that callers act on differently. Most errors are
// only reported, and keep the default.
enum class ErrorCode {
  kFailed,       // no kind of its own: the message says what went wrong
  kInvalid,      // malformed input
  kNotFound,     // what was named does not exist
  kDenied,       // it exists but may not be reached (outside a root)
  kTooLarge,     // beyond a size bound
  kNoRows,       // a read by key found no row
  kUnavailable,  // a service it needs could not be reached, or the connection to it broke
};

struct Error {
  std::string message;
  ErrorCode code = ErrorCode::kFailed;
};

template <class T, class E = Error>
class [[nodiscard]] Result {
 public:
  Result(T value)
      : state_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(E error)
      : state_(std::in_place_index<1>, std::move(error)) {}  // NOLINT: implicit by design

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const E& error() const { return std::get<1>(state_); }
  E& error() { return std::get<1>(state_); }

 private:
  std::variant<T, E> state_;
};

// The result of an operation that yields nothing but success or an error.
template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  Result() = default;
  Result(E error) : error_(std::move(error)), failed_(true) {}  // NOLINT: implicit by design

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const E& error() const { return error_; }
  E& error() { return error_; }

 private:
  E error_{};
  bool failed_ = false;
};

using Status = Result<void>;

}  // namespace base
