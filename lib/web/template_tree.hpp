#pragma once
// Parsed templates, shared by the parser, the escaper and the executor.
// Internal to the template engine.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "web/template.hpp"

namespace web::detail {

// How an inserted value is escaped, applied in order.
enum class Escaper : uint8_t {
  Html,          // element text, RCDATA, quoted attribute value
  HtmlUnquoted,  // unquoted attribute value
  UrlFilter,     // only http, https, mailto or relative URLs
  UrlNormalize,  // percent-encode what a URL may not hold, keep the rest
  UrlEscape,     // percent-encode everything but unreserved characters
  JsValue,       // a JavaScript expression
  JsString,      // inside a JavaScript string literal
  JsRegexp,      // inside a JavaScript regular expression literal
  CssValue,      // only a harmless subset of CSS, else ZgotmplZ
  Drop,          // inside a comment: nothing is written
};

struct Pipeline;

struct Operand {
  enum class Kind { Dot, Field, Literal, Call, Sub };
  Kind kind = Kind::Dot;
  bool fromRoot = false;                // Field: starts at $ instead of the dot
  std::vector<std::string> fields;      // Field: the chain of keys
  Value literal;                        // Literal
  std::string name;                     // Call: a function without arguments
  std::shared_ptr<const Pipeline> sub;  // Sub: a parenthesised pipeline
};

// A function call with its arguments, or one operand alone (func empty).
struct Command {
  std::string func;
  std::vector<Operand> args;
};

struct Pipeline {
  std::vector<Command> commands;
};

struct Position {
  int line = 1;
  int column = 0;
  std::string source;  // the action's text, for error messages
};

struct Node;
using NodeList = std::vector<Node>;

struct TextNode {
  std::string text;
  int line = 1;  // where the text begins
};

struct ActionNode {
  Pipeline pipe;
  Position pos;
  std::vector<Escaper> escapers;
};

// {{if}} and {{with}}: the branch taken is chosen by the pipeline's truth.
struct IfNode {
  Pipeline pipe;
  Position pos;
  bool with = false;
  NodeList then;
  NodeList otherwise;
};

struct RangeNode {
  Pipeline pipe;
  Position pos;
  NodeList body;
  NodeList otherwise;
};

struct CallNode {
  std::string name;
  std::optional<Pipeline> pipe;  // the dot of the called template; none gives null
  Position pos;
};

struct Node {
  std::variant<TextNode, ActionNode, IfNode, RangeNode, CallNode> v;
};

struct Tree {
  std::string name;
  NodeList root;
};

struct SetData {
  std::map<std::string, std::shared_ptr<const Tree>, std::less<>> trees;
  FuncMap funcs;
  ExecLimits limits;
};

// Parses one template text into trees: the first is `name`, the others come
// from {{define}} blocks. `isFunc` tells which identifiers name functions.
base::Result<std::vector<Tree>> ParseTemplate(const std::string& name, std::string_view text,
                                              const std::function<bool(std::string_view)>& isFunc);

// Decides the escaping of every action of the tree from its place in the
// HTML, starting and ending in element text.
base::Status EscapeTree(Tree& tree);

// Runs a template of the set.
base::Status ExecuteTree(const SetData& set, const Tree& tree, const Value& data, std::string& out);

// The names of the functions every set has.
bool IsBuiltinFunc(std::string_view name);

}  // namespace web::detail
