#include "cairn/namespace.hpp"

#include "base/text.hpp"
#include "cairn/appconf.hpp"
#include "cairn/router.hpp"

namespace cairn {
namespace {

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    }
  }
  return out;
}

std::string_view trimSpaces(std::string_view s) {
  return base::Trim(s, " ");
}

// Upper-cased known methods; "*" (or an empty list) stands for all of them.
base::Result<std::vector<std::string>> methodList(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  for (const std::string& n : names) {
    const std::string m = upper(trimSpaces(n));
    if (m == "*") {
      return std::vector<std::string>{};
    }
    if (!KnownMethod(m)) {
      return base::Error{"unknown method \"" + n + "\""};
    }
    out.push_back(m);
  }
  return out;
}

}  // namespace

void ControllerRouteTable::Append(const std::string& key, ControllerComments entry) {
  std::lock_guard lock(mutex_);
  routes_[key].push_back(std::move(entry));
}

std::vector<ControllerComments> ControllerRouteTable::Get(std::string_view key) const {
  std::lock_guard lock(mutex_);
  auto it = routes_.find(key);
  return it == routes_.end() ? std::vector<ControllerComments>{} : it->second;
}

void ControllerRouteTable::Clear() {
  std::lock_guard lock(mutex_);
  routes_.clear();
}

ControllerRouteTable& GlobalControllerRouter() {
  static ControllerRouteTable table;
  return table;
}

base::Result<std::vector<RouteSpec>> RoutesFromMappings(std::string_view pattern,
                                                        const ControllerFactory& factory,
                                                        std::string_view mappings) {
  std::vector<RouteSpec> out;
  if (trimSpaces(mappings).empty()) {
    out.push_back(RouteSpec{{}, std::string(pattern), factory, {}, {}});
    return out;
  }
  size_t start = 0;
  while (start <= mappings.size()) {
    size_t end = mappings.find(';', start);
    if (end == std::string_view::npos) {
      end = mappings.size();
    }
    const std::string_view item = trimSpaces(mappings.substr(start, end - start));
    start = end + 1;
    if (item.empty()) {
      continue;
    }
    const size_t colon = item.find(':');
    if (colon == std::string_view::npos || trimSpaces(item.substr(colon + 1)).empty()) {
      return base::Error{"route \"" + std::string(pattern) + "\": mapping \"" + std::string(item) +
                         "\" is not method:Action"};
    }
    std::vector<std::string> names;
    std::string_view list = item.substr(0, colon);
    size_t p = 0;
    while (p <= list.size()) {
      size_t q = list.find(',', p);
      if (q == std::string_view::npos) {
        q = list.size();
      }
      names.emplace_back(list.substr(p, q - p));
      p = q + 1;
    }
    auto methods = methodList(names);
    if (!methods) {
      return base::Error{"route \"" + std::string(pattern) + "\": " + methods.error().message};
    }
    out.push_back(RouteSpec{std::move(*methods),
                            std::string(pattern),
                            factory,
                            std::string(trimSpaces(item.substr(colon + 1))),
                            {}});
  }
  return out;
}

Namespace& Namespace::Include(std::string_view key, const ControllerFactory& factory) {
  const auto entries = GlobalControllerRouter().Get(key);
  if (entries.empty()) {
    errors_.push_back("no annotated routes for \"" + std::string(key) + "\"");
  }
  for (const ControllerComments& e : entries) {
    auto methods = methodList(e.AllowHTTPMethods);
    if (!methods) {
      errors_.push_back(std::string(key) + " " + e.Method + ": " + methods.error().message);
      continue;
    }
    // One route per allowed method, so that each method's tree has its own.
    const std::string pattern = JoinPattern(prefix_, e.Router);
    if (methods->empty()) {
      routes_.push_back(RouteSpec{{}, pattern, factory, e.Method, {}});
    }
    for (const std::string& m : *methods) {
      routes_.push_back(RouteSpec{{m}, pattern, factory, e.Method, {}});
    }
  }
  return *this;
}

Namespace& Namespace::Handle(std::string_view method, std::string_view pattern,
                             HandlerFunc handler) {
  auto methods = methodList({std::string(method)});
  if (!methods) {
    errors_.push_back("route \"" + std::string(pattern) + "\": " + methods.error().message);
    return *this;
  }
  routes_.push_back(
      RouteSpec{std::move(*methods), JoinPattern(prefix_, pattern), {}, {}, std::move(handler)});
  return *this;
}

Namespace& Namespace::Add(const Namespace& child) {
  for (const RouteSpec& r : child.routes_) {
    RouteSpec copy = r;
    copy.pattern = JoinPattern(prefix_, r.pattern);
    routes_.push_back(std::move(copy));
  }
  errors_.insert(errors_.end(), child.errors_.begin(), child.errors_.end());
  return *this;
}

NamespaceItem NSInclude(std::string key, ControllerFactory factory) {
  return [key = std::move(key), factory = std::move(factory)](Namespace& ns) {
    ns.Include(key, factory);
  };
}

}  // namespace cairn
