#pragma once
// Routes in registration order, matched by method and path pattern.
//
// The first route whose method set holds the request's method and whose
// pattern matches the path handles the request. When none does, the router
// records (in the context, under kValidMethodsKey) the methods of every route
// whose pattern matches whatever the method, and answers 404 "404 page not
// found". There is no 405 answer.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "admin/metrics.hpp"
#include "pellum/context.hpp"
#include "pellum/pattern.hpp"

namespace pellum {

// A bit set over the methods a route can take. Bits are in byte order of
// the names, so walking them in order lists the names sorted.
class MethodSet {
 public:
  enum Bit : uint16_t {
    kConnect = 1 << 0,
    kDelete = 1 << 1,
    kGet = 1 << 2,
    kHead = 1 << 3,
    kOptions = 1 << 4,
    kPatch = 1 << 5,
    kPost = 1 << 6,
    kPut = 1 << 7,
    kTrace = 1 << 8,
  };
  constexpr MethodSet() = default;
  constexpr MethodSet(uint16_t bits) : bits_(bits) {}  // NOLINT: Bit values combine implicitly

  // The bit of a method name (exact, upper case); 0 for any other method.
  static uint16_t BitOf(std::string_view method);
  bool Has(std::string_view method) const;
  bool Empty() const { return bits_ == 0; }
  uint16_t bits() const { return bits_; }
  MethodSet& operator|=(MethodSet other) {
    bits_ = static_cast<uint16_t>(bits_ | other.bits_);
    return *this;
  }
  // The names, sorted by byte order.
  std::vector<std::string_view> Names() const;

 private:
  uint16_t bits_ = 0;
};

class Router {
 public:
  // Adds a route. A route for GET also takes HEAD.
  void Handle(MethodSet methods, std::string_view pattern, ContextHandler handler);

  // Registers every route's pattern, and those added later, with the
  // request metrics; the matched route's number goes into the context.
  void AttachMetrics(admin::RequestMetrics& metrics);

  // Runs the matching route's handler, or answers 404.
  void Route(Context& ctx, http::ResponseWriter& w, http::Request& req,
             std::string_view path) const;

 private:
  struct Entry {
    MethodSet methods;
    Pattern pattern;
    ContextHandler handler;
    int metricsRoute = admin::RequestMetrics::kUnmatched;
  };
  std::vector<Entry> routes_;
  admin::RequestMetrics* metrics_ = nullptr;
};

// The 404 answer of a path that no route takes.
void NotFound(http::ResponseWriter& w);

}  // namespace pellum
