#pragma once
// Inside the framework: what the application keeps of one request while it
// is served, shared by the request handling (app.cpp) and the deferral
// (later.cpp).
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

#include "admin/metrics.hpp"
#include "cairn/context.hpp"
#include "cairn/controller.hpp"
#include "http/message.hpp"

namespace cairn::detail {

struct Deferred;

// Lives past the handler's return when the answer is finished later: the
// Later copies keep it.
struct Served {
  Served(http::Request& req, http::ResponseWriter& w, const App& app) : ctx(req, w, app) {}
  Served(const Served&) = delete;
  Served& operator=(const Served&) = delete;

  Context ctx;
  std::unique_ptr<Controller> controller;
  std::chrono::steady_clock::time_point start;
  bool matched = false;
  int metricsRoute = admin::RequestMetrics::kUnmatched;  // the matched route's number
  // The action and its later steps run one at a time (a reply may arrive on
  // the loop before the action has returned on its own thread); recursive,
  // since a step may also finish at once, inside the action. Guards the
  // fields below and every use of ctx once the answer is deferred.
  std::recursive_mutex mutex;
  std::optional<http::Later> later;  // set when the answer was deferred
  std::weak_ptr<Deferred> deferred;  // what the cairn::Later copies share
  bool finished = false;             // the deferred answer was sent
};

}  // namespace cairn::detail
