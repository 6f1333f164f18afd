#pragma once
// The per-request context that the layers and the router hand to handlers,
// and the two kinds of handler a route can have.
#include <any>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "http/message.hpp"
#include "pellum/pattern.hpp"

namespace pellum {

// Environment key of the request identifier (a std::string).
inline constexpr std::string_view kRequestIdKey = "reqID";
// Environment key of the methods valid for a path that no route took for
// the request's method (a MethodSet), recorded by the router.
inline constexpr std::string_view kValidMethodsKey = "validMethods";

struct Context {
  // The matched pattern's parameters, name to text.
  Params params;
  // Values the layers pass along, key to value.
  std::map<std::string, std::any, std::less<>> env;
  // The matched route's number in the request metrics (0: none matched).
  int metricsRoute = 0;

  // The parameter's text, empty when the pattern has none of that name.
  std::string_view Param(std::string_view name) const;
  // The request identifier, empty before the identifier layer ran.
  std::string_view RequestId() const;
};

// A handler that reads path parameters (or the environment).
using ContextHandler = std::function<void(Context&, http::ResponseWriter&, http::Request&)>;
// A handler that needs no context.
using PlainHandler = std::function<void(http::ResponseWriter&, http::Request&)>;

}  // namespace pellum
