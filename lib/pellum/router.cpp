#include "pellum/router.hpp"

#include <array>

#include "http/answers.hpp"

namespace pellum {
namespace {

constexpr std::array<std::string_view, 9> kMethodNames = {
    "CONNECT", "DELETE", "GET", "HEAD", "OPTIONS", "PATCH", "POST", "PUT", "TRACE"};

}  // namespace

uint16_t MethodSet::BitOf(std::string_view method) {
  for (size_t i = 0; i < kMethodNames.size(); ++i) {
    if (kMethodNames[i] == method) {
      return static_cast<uint16_t>(1U << i);
    }
  }
  return 0;
}

bool MethodSet::Has(std::string_view method) const {
  const uint16_t bit = BitOf(method);
  return bit != 0 && (bits_ & bit) != 0;
}

std::vector<std::string_view> MethodSet::Names() const {
  std::vector<std::string_view> names;
  for (size_t i = 0; i < kMethodNames.size(); ++i) {
    if ((bits_ & (1U << i)) != 0) {
      names.push_back(kMethodNames[i]);
    }
  }
  return names;
}

void Router::Handle(MethodSet methods, std::string_view pattern, ContextHandler handler) {
  if (methods.Has("GET")) {
    methods |= MethodSet::kHead;
  }
  routes_.push_back(Entry{methods, Pattern(pattern), std::move(handler)});
  if (metrics_ != nullptr) {
    routes_.back().metricsRoute = metrics_->Route(pattern);
  }
}

void Router::AttachMetrics(admin::RequestMetrics& metrics) {
  metrics_ = &metrics;
  for (auto& route : routes_) {
    route.metricsRoute = metrics.Route(route.pattern.text());
  }
}

void Router::Route(Context& ctx, http::ResponseWriter& w, http::Request& req,
                   std::string_view path) const {
  const uint16_t bit = MethodSet::BitOf(req.method);
  if (bit != 0) {
    for (const auto& route : routes_) {
      if ((route.methods.bits() & bit) != 0 && route.pattern.Match(path, &ctx.params)) {
        ctx.metricsRoute = route.metricsRoute;
        route.handler(ctx, w, req);
        return;
      }
    }
  }
  MethodSet valid;
  for (const auto& route : routes_) {
    if (route.pattern.Match(path)) {
      valid |= route.methods;
    }
  }
  if (!valid.Empty()) {
    ctx.env.insert_or_assign(std::string(kValidMethodsKey), valid);
  }
  NotFound(w);
}

void NotFound(http::ResponseWriter& w) {
  http::AnswerText(w, 404, "404 page not found\n");
}

}  // namespace pellum
