#pragma once
// HTML templates with contextual escaping: "{{" "}}" actions over data
// values, where each inserted value is escaped for its place in the page
// (element text, attribute, URL, script, style). See README.md for the
// supported language.
#include <concepts>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.hpp"

namespace web {

enum class ValueKind { Null, Bool, Int, Double, String, List, Map };

// Template data: null, a bool, a number, a text, a list or a string-keyed
// map of values. Immutable; copies share their content, so passing large
// texts around costs no copy.
class Value {
 public:
  using List = std::vector<Value>;
  using Map = std::map<std::string, Value, std::less<>>;

  Value() = default;
  Value(std::nullptr_t) {}  // NOLINT: implicit by design
  Value(bool b) : v_(b) {}  // NOLINT
  template <std::integral I>
  requires(!std::same_as<I, bool>) Value(I i) : v_(static_cast<int64_t>(i)) {}  // NOLINT
  Value(double d) : v_(d) {}                                                    // NOLINT
  Value(std::string s);                                                         // NOLINT
  Value(std::string_view s);                                                    // NOLINT
  Value(const char* s);                                                         // NOLINT
  Value(List list);                                                             // NOLINT
  Value(Map map);                                                               // NOLINT
  // A map of texts, the usual page data.
  Value(const std::map<std::string, std::string>& texts);  // NOLINT

  ValueKind Kind() const;
  // False for null, false, 0, "", and empty lists and maps.
  bool Truth() const;

  bool AsBool() const;
  int64_t AsInt() const;
  double AsDouble() const;
  // The text of a String value, "" for any other kind.
  std::string_view AsString() const;
  const List* AsList() const;  // nullptr unless a List
  const Map* AsMap() const;    // nullptr unless a Map
  // The member of a Map, or nullptr.
  const Value* Find(std::string_view key) const;

  // The value as printed into a page before escaping: texts as they are,
  // numbers in decimal, null as "", lists as [a b], maps as map[k:v].
  std::string Text() const;

 private:
  std::variant<std::monostate, bool, int64_t, double, std::shared_ptr<const std::string>,
               std::shared_ptr<const List>, std::shared_ptr<const Map>>
      v_;
};

// A function callable from templates: {{name arg1 arg2}} or {{x | name}}.
// An error ends the execution with "error calling name: " and its message.
using Func = std::function<base::Result<Value>(std::span<const Value> args)>;
using FuncMap = std::map<std::string, Func, std::less<>>;

// Bounds on one execution, so that a template can never run or grow
// without end (a template calling itself, ranges nested deep).
struct ExecLimits {
  uint64_t maxSteps = 100'000'000;     // nodes executed
  size_t maxOutput = size_t{1} << 30;  // bytes written
  int maxDepth = 100;                  // nested {{template}} calls
};

namespace detail {
struct SetData;
}

// A set of named templates that can call each other. Copies are cheap (they
// share the parsed templates, which are never changed once parsed) and a
// const Set may be executed from many threads at once.
class Set {
 public:
  Set();

  // Adds functions (replacing any of the same name). Templates that call a
  // function must be parsed after it has been added.
  void AddFuncs(const FuncMap& funcs);

  void SetLimits(const ExecLimits& limits);

  // Parses `text` as the template `name` (replacing one of that name), with
  // any {{define "x"}} blocks in it as templates of their own. Errors name
  // the template and the line: template: upload:3: unexpected "}" in operand.
  base::Status Parse(const std::string& name, std::string_view text);

  bool Has(std::string_view name) const;
  std::vector<std::string> Names() const;

  // Runs the template `name` with `data` as its dot. A name that is not in
  // the set gives: html/template: "results" is undefined.
  base::Result<std::string> Execute(std::string_view name, const Value& data) const;
  // The same, appending to `out` (which keeps what was written on an error).
  base::Status ExecuteTo(std::string& out, std::string_view name, const Value& data) const;

 private:
  detail::SetData& mutableData();
  std::shared_ptr<detail::SetData> data_;  // shared between copies; copied before a change
};

}  // namespace web
