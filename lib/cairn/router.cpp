#include "cairn/router.hpp"

namespace cairn {

struct RouteTree::Node {
  std::map<std::string, std::unique_ptr<Node>, std::less<>> fixed;
  std::string paramName;  // with ":"
  std::unique_ptr<Node> param;
  std::optional<size_t> splat;  // a route of "*" below this node
  std::optional<size_t> route;  // a route ending at this node
};

bool KnownMethod(std::string_view method) {
  for (std::string_view m : kKnownMethods) {
    if (m == method) {
      return true;
    }
  }
  return false;
}

namespace {

std::string withColon(std::string_view name) {
  if (!name.empty() && name.front() == ':') {
    return std::string(name);
  }
  return ":" + std::string(name);
}

}  // namespace

std::string_view Params::Get(std::string_view name) const {
  const std::string key = withColon(name);
  for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
    if (it->first == key) {
      return it->second;
    }
  }
  return {};
}

bool Params::Has(std::string_view name) const {
  const std::string key = withColon(name);
  for (const auto& entry : entries_) {
    if (entry.first == key) {
      return true;
    }
  }
  return false;
}

void Params::Set(std::string_view name, std::string value) {
  std::string key = withColon(name);
  for (auto& entry : entries_) {
    if (entry.first == key) {
      entry.second = std::move(value);
      return;
    }
  }
  entries_.emplace_back(std::move(key), std::move(value));
}

void Params::Push(std::string_view name, std::string value) {
  entries_.emplace_back(withColon(name), std::move(value));
}

std::vector<std::string_view> SplitPath(std::string_view path) {
  std::vector<std::string_view> segments;
  size_t start = 0;
  for (;;) {
    const size_t slash = path.find('/', start);
    segments.push_back(path.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (slash == std::string_view::npos) {
      break;
    }
    start = slash + 1;
  }
  if (!segments.empty() && segments.front().empty()) {
    segments.erase(segments.begin());
  }
  if (!segments.empty() && segments.back().empty()) {
    segments.pop_back();
  }
  return segments;
}

std::string JoinPattern(std::string_view prefix, std::string_view pattern) {
  std::string out(prefix);
  while (!out.empty() && out.back() == '/') {
    out.pop_back();
  }
  if (pattern.empty() || pattern.front() != '/') {
    out += '/';
  }
  out += pattern;
  return out;
}

RouteTree::RouteTree() : root_(std::make_unique<Node>()) {}
RouteTree::~RouteTree() = default;
RouteTree::RouteTree(RouteTree&&) noexcept = default;
RouteTree& RouteTree::operator=(RouteTree&&) noexcept = default;

base::Result<bool> RouteTree::Add(std::string_view pattern, size_t route) {
  std::vector<std::string_view> segments;
  for (std::string_view s : SplitPath(pattern)) {
    if (!s.empty()) {  // "/a//b" in a pattern is "/a/b"
      segments.push_back(s);
    }
  }
  Node* node = root_.get();
  for (size_t i = 0; i < segments.size(); ++i) {
    const std::string_view seg = segments[i];
    if (seg == "*") {
      if (i + 1 != segments.size()) {
        return base::Error{"route \"" + std::string(pattern) + "\": \"*\" must be last"};
      }
      if (node->splat) {
        return false;
      }
      node->splat = route;
      return true;
    }
    if (seg.front() == ':') {
      if (seg.size() == 1) {
        return base::Error{"route \"" + std::string(pattern) + "\": empty parameter name"};
      }
      if (!node->param) {
        node->param = std::make_unique<Node>();
        node->paramName = std::string(seg);
      } else if (node->paramName != seg) {
        return base::Error{"route \"" + std::string(pattern) + "\": parameter " + std::string(seg) +
                           " conflicts with " + node->paramName};
      }
      node = node->param.get();
      continue;
    }
    auto& child = node->fixed[std::string(seg)];
    if (!child) {
      child = std::make_unique<Node>();
    }
    node = child.get();
  }
  if (node->route) {
    return false;
  }
  node->route = route;
  return true;
}

namespace {

std::optional<size_t> matchNode(const RouteTree::Node& node, const std::vector<std::string>& segs,
                                size_t i, Params& params) {
  if (i == segs.size()) {
    return node.route;
  }
  const std::string& seg = segs[i];
  const bool last = i + 1 == segs.size();
  if (auto it = node.fixed.find(seg); it != node.fixed.end()) {
    if (auto r = matchNode(*it->second, segs, i + 1, params)) {
      return r;
    }
  }
  if (last && !node.fixed.empty()) {
    const size_t dot = seg.rfind('.');
    if (dot != std::string::npos) {
      if (auto it = node.fixed.find(std::string_view(seg).substr(0, dot));
          it != node.fixed.end() && it->second->route) {
        params.Push(":ext", seg.substr(dot + 1));
        return it->second->route;
      }
    }
  }
  if (node.param && !seg.empty()) {
    const size_t mark = params.Size();
    params.Push(node.paramName, seg);
    if (auto r = matchNode(*node.param, segs, i + 1, params)) {
      return r;
    }
    while (params.Size() > mark) {
      params.PopBack();
    }
  }
  if (node.splat) {
    std::string rest;
    for (size_t k = i; k < segs.size(); ++k) {
      if (k > i) {
        rest += '/';
      }
      rest += segs[k];
    }
    params.Push(":splat", std::move(rest));
    return node.splat;
  }
  return std::nullopt;
}

}  // namespace

std::optional<size_t> RouteTree::Match(const std::vector<std::string>& segments,
                                       Params& params) const {
  return matchNode(*root_, segments, 0, params);
}

}  // namespace cairn
