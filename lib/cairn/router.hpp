#pragma once
// Path patterns and their matching, one tree per HTTP method.
//
// A path is split at "/"; one empty segment at the start and one at the end
// are ignored, so "/a/b" and "/a/b/" are the same path while "/a//b" is not.
// Matching is case-sensitive and works on URL-decoded segments. A pattern
// segment is fixed text, ":name" (exactly one segment of at least one
// character, whose decoded text becomes the parameter ":name"), or a final
// "*" (one or more remaining segments, joined with "/" as ":splat").
// Fixed segments are tried first, then parameters, then "*". When the last
// segment of a path matches no fixed segment and contains a dot, it is
// tried against the fixed segments again without its last dot and what
// follows; the text after the dot becomes the parameter ":ext".
#include <array>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"

namespace cairn {

// The nine methods the framework routes; any other is answered 405.
inline constexpr std::array<std::string_view, 9> kKnownMethods = {
    "GET", "POST", "PUT", "DELETE", "PATCH", "OPTIONS", "HEAD", "TRACE", "CONNECT"};
bool KnownMethod(std::string_view method);

// Values taken from the path: ":id", ":ext", ":splat".
class Params {
 public:
  // The value of a parameter, named with or without its ":"; "" when absent.
  std::string_view Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Replaces the value of a parameter already there, else adds it.
  void Set(std::string_view name, std::string value);
  // Adds a value in front of any earlier one of the same name; PopBack
  // removes it again (matching tries and abandons branches this way).
  void Push(std::string_view name, std::string value);
  void PopBack() { entries_.pop_back(); }
  size_t Size() const { return entries_.size(); }
  const std::vector<std::pair<std::string, std::string>>& Entries() const { return entries_; }

 private:
  std::vector<std::pair<std::string, std::string>> entries_;  // names with ":"
};

// The segments of a path or pattern after the leading/trailing rule.
std::vector<std::string_view> SplitPath(std::string_view path);

// Joins a prefix and a pattern with exactly one "/" between them.
std::string JoinPattern(std::string_view prefix, std::string_view pattern);

// One method's routes. Values are route numbers chosen by the caller.
class RouteTree {
 public:
  RouteTree();
  ~RouteTree();
  RouteTree(RouteTree&&) noexcept;
  RouteTree& operator=(RouteTree&&) noexcept;

  // Adds a pattern. A pattern that is already there keeps its first route
  // (returns false); a malformed pattern (a "*" that is not last, an empty
  // parameter name) is an error.
  base::Result<bool> Add(std::string_view pattern, size_t route);

  // The route of a path given as decoded segments, filling `params`.
  std::optional<size_t> Match(const std::vector<std::string>& segments, Params& params) const;

  struct Node;

 private:
  std::unique_ptr<Node> root_;
};

}  // namespace cairn
