#pragma once
// The router with its request layers. Every request goes, in this order,
// through:
//   1. canonical path: for every method but CONNECT, a path that cleaning
//      changes is answered 301 with the cleaned path (and the query) in
//      Location, and goes no further (not logged, not counted);
//   2. request identifier: the next number of the counter, stored in the
//      context under "reqID";
//   3. request log: a start line, the rest, status 200 if nothing set one,
//      an end line with the status and the time taken;
//   4. failure recovery: an exception escaping the rest is logged with
//      "panic: " and a call-chain trace and answered 500 (also from the
//      later steps of a deferred response, see http::Later);
//   5. automatic OPTIONS: an OPTIONS request that the router answers 404
//      for a path that other methods take gets 200 with Allow instead;
//   6. the router.
// ServeHTTP runs that chain on an in-memory request, so everything here can
// be exercised without a socket (a handler that defers its response, through
// the test kit's in-process server, which gives the writer an event loop).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "admin/metrics.hpp"
#include "http/message.hpp"
#include "pellum/context.hpp"
#include "pellum/log.hpp"
#include "pellum/router.hpp"

namespace pellum {

struct MuxOptions {
  std::string idPrefix;  // request identifiers are "<idPrefix>-000001" ...
  bool colour = false;   // ANSI colours in request lines
  Log log;
};

class Mux {
 public:
  explicit Mux(MuxOptions options);
  Mux(const Mux&) = delete;
  Mux& operator=(const Mux&) = delete;

  void Handle(MethodSet methods, std::string_view pattern, ContextHandler handler);
  void Handle(MethodSet methods, std::string_view pattern, PlainHandler handler);

  // A route for GET also answers HEAD.
  template <class H>
  void Get(std::string_view pattern, H&& handler) {
    Handle(MethodSet::kGet, pattern, std::forward<H>(handler));
  }
  template <class H>
  void Post(std::string_view pattern, H&& handler) {
    Handle(MethodSet::kPost, pattern, std::forward<H>(handler));
  }
  template <class H>
  void Put(std::string_view pattern, H&& handler) {
    Handle(MethodSet::kPut, pattern, std::forward<H>(handler));
  }
  template <class H>
  void Delete(std::string_view pattern, H&& handler) {
    Handle(MethodSet::kDelete, pattern, std::forward<H>(handler));
  }
  template <class H>
  void Patch(std::string_view pattern, H&& handler) {
    Handle(MethodSet::kPatch, pattern, std::forward<H>(handler));
  }
  template <class H>
  void Options(std::string_view pattern, H&& handler) {
    Handle(MethodSet::kOptions, pattern, std::forward<H>(handler));
  }

  // Runs one request through the layers and the router.
  void ServeHTTP(http::Request& req, http::ResponseWriter& w);
  // The server's step once the head of a request with a body is complete
  // (http::HeadHook): a request the layers would log gets its identifier,
  // its start line and its end line now, so the time it reports includes
  // the upload and an answer the core gives to its body is logged too.
  // ServeHTTP then goes on from the request log layer.
  http::BodyLimits Begin(http::Request& req, http::ResponseWriter& w, http::BodyLimits limits);

  const Log& log() const { return options_.log; }

  // Counts every request from now on by route template and status.
  void SetMetrics(admin::RequestMetrics& metrics);

 private:
  struct Begun;
  // The start line and, as a completion step, the end line of the request.
  std::shared_ptr<Begun> begin(http::Request& req, http::ResponseWriter& w, std::string id);
  void logged(Context& ctx, http::Request& req, http::ResponseWriter& w, std::string_view path);
  void recovered(Context& ctx, http::Request& req, http::ResponseWriter& w, std::string_view path);
  // Runs a step of the request under the recovery layer; its failure is
  // logged on the round of `loop`, the loop serving the request.
  template <class Step>
  void recover(std::string_view requestId, boost::asio::io_context* loop, http::ResponseWriter& w,
               const Step& step) const;
  // Counts the finished request in the metrics, when there are any.
  void count(const http::Request& req, const http::ResponseWriter& w, int route,
             std::chrono::steady_clock::time_point start) const;
  void routed(Context& ctx, http::Request& req, http::ResponseWriter& w, std::string_view path);

  MuxOptions options_;
  Router router_;
  std::atomic<uint64_t> counter_{0};  // requests given an identifier so far
  admin::RequestMetrics* metrics_ = nullptr;
};

}  // namespace pellum
