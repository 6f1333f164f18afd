#pragma once
// Route registration: the annotated route table, namespaces with prefixes,
// and the route entries they produce for an App.
//
//   cairn::GlobalControllerRouter().Append("quill-mvc/controllers:PostController",
//       {"Post", "/", {"post"}, {}});
//   auto ns = cairn::NewNamespace("/v1",
//       cairn::NSNamespace("/post",
//           cairn::NSInclude("quill-mvc/controllers:PostController",
//                            cairn::MakeFactory<PostController>())));
//   app.AddNamespace(ns);
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cairn/context.hpp"
#include "cairn/controller.hpp"

namespace cairn {

// One annotated route of a controller: the action's name, its pattern
// relative to where the controller is mounted, the allowed methods in
// lower case ("get", "post"; "*" for all), and its parameters (unused by
// routing).
struct ControllerComments {
  std::string Method;
  std::string Router;
  std::vector<std::string> AllowHTTPMethods;
  std::vector<std::string> Params;
};

// The framework's table of annotated routes, keyed by the controller's
// package path, a colon and its type name ("quill-mvc/controllers:PostController").
// Filled at start-up, before namespaces include the controllers; appending
// the same entry twice is harmless, as the first route of a method and
// pattern is the one that answers.
class ControllerRouteTable {
 public:
  void Append(const std::string& key, ControllerComments entry);
  // The entries under the key, in the order appended.
  std::vector<ControllerComments> Get(std::string_view key) const;
  void Clear();  // for tests

 private:
  mutable std::mutex mutex_;  // guards routes_
  std::map<std::string, std::vector<ControllerComments>, std::less<>> routes_;
};

ControllerRouteTable& GlobalControllerRouter();

// What a route runs: a fresh controller and one of its actions (empty action:
// the one named like the request's method), or a plain handler.
struct RouteSpec {
  std::vector<std::string> methods;  // upper case; empty for every method
  std::string pattern;
  ControllerFactory controller;
  std::string action;
  HandlerFunc handler;
};

// Parses "get,post:Action;put:Other" ("*" for every method) into routes of
// one controller on one pattern. Errors name the faulty mapping.
base::Result<std::vector<RouteSpec>> RoutesFromMappings(std::string_view pattern,
                                                        const ControllerFactory& factory,
                                                        std::string_view mappings);

class Namespace;
using NamespaceItem = std::function<void(Namespace&)>;

class Namespace {
 public:
  explicit Namespace(std::string prefix) : prefix_(std::move(prefix)) {}

  // The annotated routes of the controller under `key` (read from
  // GlobalControllerRouter() now): for each entry and each allowed method,
  // the entry's pattern under this prefix, bound to the entry's action.
  Namespace& Include(std::string_view key, const ControllerFactory& factory);
  // A plain handler ("*" for every method).
  Namespace& Handle(std::string_view method, std::string_view pattern, HandlerFunc handler);
  // Mounts another namespace below this prefix.
  Namespace& Add(const Namespace& child);
  Namespace& Apply(const NamespaceItem& item) {
    item(*this);
    return *this;
  }

  // Patterns here are already joined with the prefix.
  const std::vector<RouteSpec>& Routes() const { return routes_; }
  // Problems found while building (bad mappings, unknown keys).
  const std::vector<std::string>& Errors() const { return errors_; }

 private:
  std::string prefix_;
  std::vector<RouteSpec> routes_;
  std::vector<std::string> errors_;
};

template <class... Items>
Namespace NewNamespace(std::string prefix, Items&&... items) {
  Namespace ns(std::move(prefix));
  (ns.Apply(std::forward<Items>(items)), ...);
  return ns;
}

template <class... Items>
NamespaceItem NSNamespace(std::string prefix, Items&&... items) {
  Namespace child = NewNamespace(std::move(prefix), std::forward<Items>(items)...);
  return [child = std::move(child)](Namespace& parent) { parent.Add(child); };
}

NamespaceItem NSInclude(std::string key, ControllerFactory factory);

}  // namespace cairn
