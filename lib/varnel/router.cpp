#include "varnel/router.hpp"

#include <algorithm>

#include "web/path.hpp"

namespace varnel {
namespace {

// Splits "/a/:b" into "a", ":b"; "/" gives no segment.
std::vector<std::string_view> splitPath(std::string_view path) {
  std::vector<std::string_view> parts;
  size_t start = path.empty() || path[0] != '/' ? 0 : 1;
  if (start >= path.size()) {
    return parts;
  }
  while (true) {
    const size_t slash = path.find('/', start);
    parts.push_back(path.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (slash == std::string_view::npos) {
      return parts;
    }
    start = slash + 1;
  }
}

bool paramText(std::string_view text) {
  return !text.empty() && text.find_first_of("/#?") == std::string_view::npos;
}

}  // namespace

void Router::Handle(std::string method, std::string_view pattern,
                    std::vector<HandlerFunc> handlers) {
  longestChain_ = std::max(longestChain_, handlers.size());
  Route route{std::move(method), {}, std::move(handlers), std::string(pattern)};
  if (metrics_ != nullptr) {
    route.metricsRoute = metrics_->Route(pattern);
  }
  for (auto part : splitPath(pattern)) {
    if (!part.empty() && part[0] == ':') {
      route.segments.push_back({std::string(part.substr(1)), true});
    } else {
      route.segments.push_back({std::string(part), false});
    }
  }
  routes_.push_back(std::move(route));
}

bool Router::match(const Route& route, std::string_view path, Context* ctx) {
  // One trailing "/" is accepted: "/post/7/" as "/post/7", "//" as "/".
  if (path.size() > 1 && path.back() == '/') {
    path.remove_suffix(1);
  }
  if (path.empty() || path[0] != '/') {
    return false;
  }
  const auto parts = splitPath(path);
  if (parts.size() != route.segments.size()) {
    return false;
  }
  for (size_t i = 0; i < parts.size(); ++i) {
    const auto& segment = route.segments[i];
    if (segment.param ? !paramText(parts[i]) : parts[i] != segment.text) {
      return false;
    }
  }
  if (ctx != nullptr) {
    for (size_t i = 0; i < parts.size(); ++i) {
      if (route.segments[i].param) {
        ctx->SetParam(route.segments[i].text, std::string(parts[i]));
      }
    }
  }
  return true;
}

void Router::Dispatch(Context& ctx) const {
  const auto& request = ctx.Request();
  const auto decoded = web::PathUnescape(request.Path());
  if (decoded) {
    for (const auto& route : routes_) {
      const bool methodMatches =
          route.method == request.method || (request.method == "HEAD" && route.method == "GET");
      if (methodMatches && match(route, *decoded, &ctx)) {
        ctx.SetMetricsRoute(route.metricsRoute);
        ctx.Append(route.handlers);
        return;
      }
    }
  }
  NotFound(ctx.Response());
}

void Router::AttachMetrics(admin::RequestMetrics& metrics) {
  metrics_ = &metrics;
  for (auto& route : routes_) {
    route.metricsRoute = metrics.Route(route.pattern);
  }
}

void NotFound(http::ResponseWriter& writer) {
  writer.Header().Set("Content-Type", "text/plain; charset=utf-8");
  writer.Header().Set("X-Content-Type-Options", "nosniff");
  writer.WriteHeader(404);
  writer.Write("404 page not found\n");
}

}  // namespace varnel
