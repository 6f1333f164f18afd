#pragma once
// Routes: a method, a path pattern and a chain of handlers. Patterns are
// literal segments and ":name" parameters; a parameter matches one or more
// characters other than "/", "#" and "?". A pattern matches the whole
// (decoded) request path, and one trailing "/" more is accepted. Routes are
// tried in the order they were added; HEAD is answered by a GET route. With
// no matching route the answer is 404 "404 page not found" (never 405).
#include <string>
#include <string_view>
#include <vector>

#include "admin/metrics.hpp"
#include "varnel/context.hpp"

namespace varnel {

class Router {
 public:
  void Handle(std::string method, std::string_view pattern, std::vector<HandlerFunc> handlers);

  template <class... H>
  void Get(const std::string& pattern, H&&... handlers) {
    Handle("GET", pattern, {HandlerFunc(std::forward<H>(handlers))...});
  }
  template <class... H>
  void Post(const std::string& pattern, H&&... handlers) {
    Handle("POST", pattern, {HandlerFunc(std::forward<H>(handlers))...});
  }
  template <class... H>
  void Put(const std::string& pattern, H&&... handlers) {
    Handle("PUT", pattern, {HandlerFunc(std::forward<H>(handlers))...});
  }
  template <class... H>
  void Delete(const std::string& pattern, H&&... handlers) {
    Handle("DELETE", pattern, {HandlerFunc(std::forward<H>(handlers))...});
  }

  // The last stage of the pipeline: finds the route, records its parameters
  // in the context and continues the chain with the route's handlers.
  void Dispatch(Context& ctx) const;

  // Registers every route's pattern, and those added later, with the
  // request metrics; Dispatch records the matched one in the context.
  void AttachMetrics(admin::RequestMetrics& metrics);

  // The most handlers any route has: what Dispatch may append to a chain.
  size_t LongestChain() const { return longestChain_; }

 private:
  struct Segment {
    std::string text;
    bool param = false;
  };
  struct Route {
    std::string method;
    std::vector<Segment> segments;
    std::vector<HandlerFunc> handlers;
    std::string pattern;
    int metricsRoute = admin::RequestMetrics::kUnmatched;
  };
  static bool match(const Route& route, std::string_view path, Context* ctx);

  std::vector<Route> routes_;
  admin::RequestMetrics* metrics_ = nullptr;
  size_t longestChain_ = 0;
};

// The answer for a request that no route takes.
void NotFound(http::ResponseWriter& writer);

}  // namespace varnel
