// Running parsed templates: evaluating pipelines over the data, calling
// functions, and writing each value through its escapers.
#include <algorithm>

#include <cmath>
#include <cstring>

#include "base/text.hpp"
#include "web/html.hpp"
#include "web/template_tree.hpp"

namespace web::detail {
namespace {

// ---- escapers ----

void appendHexByte(std::string& out, unsigned char c, bool upper) {
  // The unsigned parameter matters: a signed byte above 0x7f would shift to a negative index into
  // the digit table. 0x2f gives "2f".
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  out.push_back(digits[c >> 4]);
  out.push_back(digits[c & 15]);
}

// Text without NUL takes the fast path and is handed over in one call. Only text that holds a NUL
// is walked byte by byte, so that each NUL can be replaced while the other bytes still go through
// the same HTML escaping.
void escapeHtml(std::string_view in, std::string& out) {
  if (in.find('\0') == std::string_view::npos) {
    AppendHtmlEscaped(out, in);
    return;
  }
  for (const char c : in) {
    if (c == '\0') {
      out += "\xEF\xBF\xBD";  // U+FFFD, as HTML parsers read NUL
    } else {
      AppendHtmlEscaped(out, std::string_view(&c, 1));
    }
  }
}

// For attribute values written without quotes, where a blank, a quote, = or > would end the value
// or start something new. These are turned into character references, so "a b" becomes "a&#32;b"
// and stays one value. Bytes outside the list, including those of multi-byte characters, are
// copied as they are.
void escapeHtmlUnquoted(std::string_view in, std::string& out) {
  if (in.empty()) {
    out += "ZgotmplZ";  // an empty value would swallow the next attribute
    return;
  }
  for (const char c : in) {
    switch (c) {
      case '\0':
        out += "&#xfffd;";
        break;
      case '\t':
        out += "&#9;";
        break;
      case '\n':
        out += "&#10;";
        break;
      case '\v':
        out += "&#11;";
        break;
      case '\f':
        out += "&#12;";
        break;
      case '\r':
        out += "&#13;";
        break;
      case ' ':
        out += "&#32;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '+':
        out += "&#43;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '=':
        out += "&#61;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '`':
        out += "&#96;";
        break;
      default:
        out.push_back(c);
    }
  }
}

// A URL without a scheme, or with http, https or mailto.
bool isSafeUrl(std::string_view url) {
  const size_t colon = url.find(':');
  if (colon == std::string_view::npos) {
    return true;
  }
  const std::string_view scheme = url.substr(0, colon);
  if (scheme.find('/') != std::string_view::npos) {
    return true;  // the colon is in a path, not after a scheme
  }
  return base::EqualsIgnoreCase(scheme, "http") || base::EqualsIgnoreCase(scheme, "https") ||
         base::EqualsIgnoreCase(scheme, "mailto");
}

bool isHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Bytes that pass unchanged, per escaper; the rest is rewritten. Runs of
// passing bytes are copied at once, so large texts (Base64 pictures) cost
// little more than a copy.
struct ByteClasses {
  // Indexed by the unsigned byte value; true means that the byte may be copied as it is. The
  // escaping loops see only bytes marked false, so a byte that needs a new rewrite must be cleared
  // here as well as handled there.
  bool urlNormalized[256] = {};
  bool urlEscaped[256] = {};
  bool jsString[256] = {};
  bool jsRegexp[256] = {};

  ByteClasses() {
    for (int c = 0; c < 256; ++c) {
      const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
      const bool unreserved = alnum || c == '-' || c == '.' || c == '_' || c == '~';
      urlEscaped[c] = unreserved;
      // strchr also finds the terminating zero of its string, so without the test on c the NUL
      // byte would count as passing. The percent sign is left out on purpose: it must stop the run
      // so that escapeUrl can look at the two characters after it.
      urlNormalized[c] = unreserved || (c != 0 && std::strchr("!#$&*+,/:;=?@[]", c) != nullptr);
      // 0xE2 is the first UTF-8 byte of U+2028 and U+2029, so it stops the run for a closer look
      // although most characters that begin with it are harmless. Other bytes from 0x80 up pass.
      // The range test comes first, which keeps NUL away from strchr.
      jsString[c] = c >= 0x20 && c != 0x7f && c != 0xE2 && std::strchr("\\/\"'`&<>+", c) == nullptr;
      // A subset of the string class: whatever must be rewritten in a string must be rewritten in
      // a regexp too, plus the characters that have a meaning in regexp syntax.
      jsRegexp[c] = jsString[c] && std::strchr("$()*-.?[]^{|}", c) == nullptr;
    }
  }
};

const ByteClasses& byteClasses() {
  // Built once, on first use; C++ makes the initialisation of a local static safe between threads,
  // and the tables are only read afterwards.
  static const ByteClasses classes;
  return classes;
}

// Appends the run of passing bytes from `i` and returns where it stops.
size_t copyRun(std::string_view in, size_t i, const bool (&passes)[256], std::string& out) {
  // May copy nothing when the byte at the start does not pass. The callers' loops rely on the
  // result being either the end of the input or the index of a byte that needs rewriting.
  const size_t start = i;
  while (i < in.size() && passes[static_cast<unsigned char>(in[i])]) {
    ++i;
  }
  out.append(in.data() + start, i - start);
  return i;
}

// Percent-encodes what a URL may not hold. When normalising, reserved
// characters and existing %XX escapes stay, so that a URL keeps its meaning
// (and Base64 text in a data: URL keeps its + / =).
void escapeUrl(std::string_view in, std::string& out, bool normalize) {
  // Works on bytes, so each byte of a multi-byte character gets its own %XX. For "a b%20c",
  // normalising gives "a%20b%20c", while full escaping gives "a%20b%2520c" because there the
  // percent sign is data like any other.
  const auto& passes = normalize ? byteClasses().urlNormalized : byteClasses().urlEscaped;
  for (size_t i = copyRun(in, 0, passes, out); i < in.size(); i = copyRun(in, i, passes, out)) {
    const auto c = static_cast<unsigned char>(in[i]);
    // An escape is kept only when both hex digits are present. A lone or cut-off percent sign
    // falls through and is encoded itself, so "5%" becomes "5%25".
    if (c == '%' && normalize && i + 2 < in.size() && isHexDigit(in[i + 1]) &&
        isHexDigit(in[i + 2])) {
      out.append(in.data() + i, 3);
      i += 3;
      continue;
    }
    out.push_back('%');
    appendHexByte(out, c, false);
    ++i;
  }
}

void escapeJsString(std::string_view in, std::string& out, bool regexp) {
  // The loop header copies passing bytes, the body rewrites one stopping byte. Each "continue" in
  // the switch therefore goes on to the next copyRun call, not straight to the next byte.
  const auto& passes = regexp ? byteClasses().jsRegexp : byteClasses().jsString;
  for (size_t i = copyRun(in, 0, passes, out); i < in.size(); i = copyRun(in, i, passes, out)) {
    // The index moves past the byte here, so below this point in[i] is the byte after c.
    const auto c = static_cast<unsigned char>(in[i++]);
    switch (c) {
      case '\t':
        out += "\\t";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\f':
        out += "\\f";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '/':
        out += "\\/";
        continue;
      case '"':
      case '\'':
      case '`':
      case '&':
      case '<':
      case '>':
      case '+':
        out += "\\u00";
        appendHexByte(out, c, false);
        continue;
      default:
        break;
    }
    if (c < 0x20 || c == 0x7f) {
      out += "\\u00";
      appendHexByte(out, c, false);
      continue;
    }
    // U+2028 and U+2029 end lines in JavaScript.
    if (c == 0xE2 && i + 1 < in.size() && static_cast<unsigned char>(in[i]) == 0x80 &&
        (static_cast<unsigned char>(in[i + 1]) == 0xA8 ||
         static_cast<unsigned char>(in[i + 1]) == 0xA9)) {
      out += static_cast<unsigned char>(in[i + 1]) == 0xA8 ? "\\u2028" : "\\u2029";
      i += 2;
      continue;
    }
    // In string mode, only an 0xE2 that starts some other character gets this far, and it is
    // copied unchanged. In regexp mode the syntax characters arrive too and get a backslash, so
    // "a.b" becomes "a\.b"; 0xE2 must not get one, as it is part of a multi-byte character.
    if (regexp && c != 0xE2) {
      out.push_back('\\');  // a regexp special character
    }
    out.push_back(static_cast<char>(c));
  }
}

// Writes a value as a JavaScript expression, calling itself for list items and map values. Strings
// and map keys share escapeJsString, so no text can close its quotes. A list of 1 and "a" comes
// out as [ 1 ,"a"].
void jsValue(const Value& v, std::string& out) {
  switch (v.Kind()) {
    case ValueKind::Null:
      out += " null ";
      return;
    case ValueKind::Bool:
    case ValueKind::Int:
      // Spaces keep the value from joining the tokens around it.
      out += ' ' + v.Text() + ' ';
      return;
    case ValueKind::Double:
      // Infinities and NaN have no number literal in JavaScript, so they are written as null. The
      // explicit std::string gives both branches of the conditional the same type.
      out += std::isfinite(v.AsDouble()) ? ' ' + v.Text() + ' ' : std::string(" null ");
      return;
    case ValueKind::String:
      out.push_back('"');
      escapeJsString(v.AsString(), out, false);
      out.push_back('"');
      return;
    case ValueKind::List: {
      out.push_back('[');
      bool first = true;
      for (const auto& item : *v.AsList()) {
        if (!first) {
          out.push_back(',');
        }
        first = false;
        jsValue(item, out);
      }
      out.push_back(']');
      return;
    }
    case ValueKind::Map: {
      out.push_back('{');
      bool first = true;
      for (const auto& [key, item] : *v.AsMap()) {
        if (!first) {
          out.push_back(',');
        }
        first = false;
        out.push_back('"');
        escapeJsString(key, out, false);
        out += "\":";
        jsValue(item, out);
      }
      out.push_back('}');
      return;
    }
  }
}

// Letters, digits, blanks and # % , . - _ only: enough for colours, sizes
// and class-like names, and unable to end a string, comment or declaration.
void escapeCss(std::string_view in, std::string& out) {
  // All or nothing: one byte outside the list replaces the whole value with the marker. The input
  // is copied only after the loop has accepted every byte, so no part of a refused value reaches
  // the output. Non-ASCII bytes are refused as well.
  for (const char c : in) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    std::strchr(" #%,.-_", c) != nullptr;
    // strchr matches its own terminator, so a NUL would look permitted and has to be ruled out
    // separately.
    if (!ok || c == '\0') {
      out += "ZgotmplZ";
      return;
    }
  }
  out += in;
}

// Runs one escaper and appends to the output without clearing it. The input must not point into
// the output string, because growing that string can move its storage.
void applyEscaper(Escaper e, std::string_view in, std::string& out) {
  // Most values come out as long as they went in; grow once, not by doubling.
  if (out.capacity() - out.size() < in.size()) {
    // Growing by at least half keeps many small appends from reallocating each time. With size
    // 100, capacity 120 and 50 bytes coming, 150 are needed but 180 are reserved.
    out.reserve(std::max(out.size() + in.size(), out.capacity() + out.capacity() / 2));
  }
  switch (e) {
    case Escaper::Html:
      escapeHtml(in, out);
      return;
    case Escaper::HtmlUnquoted:
      escapeHtmlUnquoted(in, out);
      return;
    case Escaper::UrlFilter:
      // Only accepts or replaces; it encodes nothing, so an accepted URL still needs the later
      // escapers of its chain. The replacement starts with #, which makes it a mere fragment of
      // the current page.
      out += isSafeUrl(in) ? in : std::string_view("#ZgotmplZ");
      return;
    case Escaper::UrlNormalize:
      escapeUrl(in, out, true);
      return;
    case Escaper::UrlEscape:
      escapeUrl(in, out, false);
      return;
    case Escaper::JsString:
      escapeJsString(in, out, false);
      return;
    case Escaper::JsRegexp:
      if (in.empty()) {
        out += "(?:)";  // an empty regexp would start a comment
        return;
      }
      escapeJsString(in, out, true);
      return;
    case Escaper::CssValue:
      escapeCss(in, out);
      return;
    case Escaper::JsValue:  // handled on the value itself
    case Escaper::Drop:
      return;
  }
}

// ---- functions ----

constexpr std::string_view kBuiltins[] = {"and", "or", "not", "len", "index", "eq",
                                          "ne",  "lt", "le",  "gt",  "ge",    "print"};

// Carries an error up through the nested calls of the executor; ExecuteTree turns it into a
// status. Builtins throw it with a bare message, and Executor::call adds the template name and
// position.
struct ExecFailure {
  std::string message;
};

bool isNumber(const Value& v) {
  return v.Kind() == ValueKind::Int || v.Kind() == ValueKind::Double;
}

const char* kindName(ValueKind k) {
  switch (k) {
    case ValueKind::Null:
      return "nil";
    case ValueKind::Bool:
      return "bool";
    case ValueKind::Int:
      return "int";
    case ValueKind::Double:
      return "float64";
    case ValueKind::String:
      return "string";
    case ValueKind::List:
      return "list";
    case ValueKind::Map:
      return "map";
  }
  return "value";
}

// -1, 0, 1; throws for values that cannot be compared.
int compare(const Value& a, const Value& b, bool orderOnly) {
  // Two integers are compared as integers, since large ones would lose digits as doubles. As soon
  // as one side is a double, both go through AsDouble.
  if (isNumber(a) && isNumber(b)) {
    if (a.Kind() == ValueKind::Int && b.Kind() == ValueKind::Int) {
      return a.AsInt() < b.AsInt() ? -1 : a.AsInt() > b.AsInt() ? 1 : 0;
    }
    return a.AsDouble() < b.AsDouble() ? -1 : a.AsDouble() > b.AsDouble() ? 1 : 0;
  }
  // Past this point both sides have the same kind, so a single switch on the first is enough.
  // Numbers of different kinds were already dealt with above.
  if (a.Kind() != b.Kind()) {
    throw ExecFailure{"incompatible types for comparison"};
  }
  switch (a.Kind()) {
    case ValueKind::String:
      return a.AsString().compare(b.AsString()) < 0 ? -1 : a.AsString() == b.AsString() ? 0 : 1;
    case ValueKind::Bool:
    case ValueKind::Null:
      // Booleans and nulls can be equal or unequal but have no order. The 1 returned below means
      // only "different", so callers that look at the sign must pass orderOnly.
      if (orderOnly) {
        throw ExecFailure{"invalid type for comparison"};
      }
      return a.AsBool() == b.AsBool() ? 0 : 1;
    default:
      throw ExecFailure{std::string("non-comparable type ") + kindName(a.Kind())};
  }
}

void wantArgs(std::string_view name, std::span<const Value> args, size_t want) {
  if (args.size() != want) {
    throw ExecFailure{"wrong number of args for " + std::string(name) + ": want " +
                      std::to_string(want) + " got " + std::to_string(args.size())};
  }
}

// Expects operands that are already evaluated. Argument counts and kinds are checked before use,
// and a misuse is thrown as ExecFailure without a position.
Value callBuiltin(std::string_view name, std::span<const Value> args) {
  if (name == "and" || name == "or") {
    if (args.empty()) {
      throw ExecFailure{"wrong number of args for " + std::string(name) +
                        ": want at least 1 got 0"};
    }
    for (const auto& a : args) {
      // One test serves both: "and" stops at the first false operand, "or" at the first true one.
      // The operand itself is returned, not a boolean, and the last one is returned when none
      // stops the loop. All operands were evaluated beforehand, so this does not skip their
      // evaluation.
      if (a.Truth() != (name == "and")) {
        return a;
      }
    }
    return args.back();
  }
  if (name == "not") {
    wantArgs(name, args, 1);
    return Value(!args[0].Truth());
  }
  if (name == "len") {
    wantArgs(name, args, 1);
    switch (args[0].Kind()) {
      case ValueKind::String:
        // The length of a text is in bytes, so a character outside ASCII counts more than once.
        return Value(static_cast<int64_t>(args[0].AsString().size()));
      case ValueKind::List:
        return Value(static_cast<int64_t>(args[0].AsList()->size()));
      case ValueKind::Map:
        return Value(static_cast<int64_t>(args[0].AsMap()->size()));
      default:
        throw ExecFailure{std::string("len of type ") + kindName(args[0].Kind())};
    }
  }
  if (name == "index") {
    if (args.empty()) {
      throw ExecFailure{"wrong number of args for index: want at least 1 got 0"};
    }
    // Each key goes one level deeper, so index x 2 "name" takes item 2 of x and then its member
    // "name". Without keys the first argument is returned as it is.
    Value item = args[0];
    for (const auto& key : args.subspan(1)) {
      if (const auto* list = item.AsList()) {
        if (key.Kind() != ValueKind::Int) {
          throw ExecFailure{"cannot index list with type " + std::string(kindName(key.Kind()))};
        }
        // The negative test must come first: cast to unsigned, -1 would become a huge number,
        // which is harder to reason about when this check is changed.
        if (key.AsInt() < 0 || static_cast<uint64_t>(key.AsInt()) >= list->size()) {
          throw ExecFailure{"index out of range: " + key.Text()};
        }
        item = (*list)[static_cast<size_t>(key.AsInt())];
      } else if (item.AsMap() != nullptr) {
        if (key.Kind() != ValueKind::String) {
          throw ExecFailure{"cannot index map with type " + std::string(kindName(key.Kind()))};
        }
        const Value* found = item.Find(key.AsString());
        // A missing map key yields null, not an error. A further key applied to that null does
        // fail, in the branch below.
        item = found != nullptr ? *found : Value();
      } else if (item.Kind() == ValueKind::Null) {
        throw ExecFailure{"index of untyped nil"};
      } else {
        throw ExecFailure{std::string("can't index item of type ") + kindName(item.Kind())};
      }
    }
    return item;
  }
  if (name == "eq") {
    if (args.size() < 2) {
      throw ExecFailure{"missing argument for comparison"};
    }
    // True when the first operand equals at least one of the others: eq 3 1 3 is true. Comparison
    // goes from left to right, so an operand of an incompatible kind throws unless an earlier one
    // already matched.
    for (const auto& other : args.subspan(1)) {
      if (compare(args[0], other, false) == 0) {
        return Value(true);
      }
    }
    return Value(false);
  }
  if (name == "ne" || name == "lt" || name == "le" || name == "gt" || name == "ge") {
    wantArgs(name, args, 2);
    // "ne" needs only equality and so also takes booleans and nulls; the four ordering functions
    // refuse them.
    const int c = compare(args[0], args[1], name != "ne");
    if (name == "ne") {
      return Value(c != 0);
    }
    if (name == "lt") {
      return Value(c < 0);
    }
    if (name == "le") {
      return Value(c <= 0);
    }
    if (name == "gt") {
      return Value(c > 0);
    }
    return Value(c >= 0);
  }
  // print: operands side by side, a space between two that are not texts.
  std::string text;
  // Reached by any name not matched above, so a new builtin needs its branch before this point as
  // well as an entry in kBuiltins. The operands 1, 2, "a", 3 print as "1 2a3": only 1 and 2 are
  // neighbours that are both not texts.
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0 && args[i].Kind() != ValueKind::String && args[i - 1].Kind() != ValueKind::String) {
      text += ' ';
    }
    text += args[i].Text();
  }
  return Value(std::move(text));
}

// ---- execution ----

class Executor {
 public:
  // Keeps references only, so the set, the data and the output string must outlive the executor.
  Executor(const SetData& set, const Value& root, std::string& out)
      : set_(set), root_(root), out_(out) {}

  void Run(const Tree& tree) {
    // The stack must hold a tree before anything runs, because every error message takes the
    // template name from its top. The entry is not popped, so an executor is meant for one run.
    trees_.push_back(&tree);
    list(tree.root, root_);
  }

 private:
  // Builds the message from the innermost running template and the given position, and throws.
  // Being noreturn, it lets callers go on without a return after it.
  [[noreturn]] void fail(const Position& pos, const std::string& message) {
    const std::string& name = trees_.back()->name;
    throw ExecFailure{"template: " + name + ":" + std::to_string(pos.line) + ":" +
                      std::to_string(pos.column) + ": executing \"" + name + "\" at <" +
                      pos.source + ">: " + message};
  }

  void step() {
    // Counts nodes over the whole run, called templates and repeated loop bodies included, so
    // nested ranges or recursion cannot run on without end.
    if (++steps_ > set_.limits.maxSteps) {
      throw ExecFailure{"template: " + trees_.back()->name +
                        ": execution stopped after too many steps"};
    }
  }

  void checkOutput() {
    // Checked after an append, so the output can exceed the limit by the last piece written. The
    // size includes whatever the string held before the run.
    if (out_.size() > set_.limits.maxOutput) {
      throw ExecFailure{"template: " + trees_.back()->name + ": output too large"};
    }
  }

  void list(const NodeList& nodes, const Value& dot) {
    for (const auto& node : nodes) {
      step();
      // Overload resolution picks the node method for the type held in the variant; a new node
      // type needs its own overload to compile.
      std::visit([&](const auto& n) { this->node(n, dot); }, node.v);
    }
  }

  void node(const TextNode& n, const Value&) {
    // Template text goes out unescaped; only values from actions pass through escapers.
    out_ += n.text;
    checkOutput();
  }

  void node(const ActionNode& n, const Value& dot) {
    const Value v = pipeline(n.pipe, dot, n.pos);
    write(v, n.escapers);
    checkOutput();
  }

  void node(const IfNode& n, const Value& dot) {
    const Value v = pipeline(n.pipe, dot, n.pos);
    if (v.Truth()) {
      // With the "with" form the tested value becomes the dot inside the body; a plain "if" keeps
      // the old one. The else branch keeps the outer dot in both forms. The body holds a reference
      // to v, which lives until this method returns.
      list(n.then, n.with ? v : dot);
    } else {
      list(n.otherwise, dot);
    }
  }

  void node(const RangeNode& n, const Value& dot) {
    const Value v = pipeline(n.pipe, dot, n.pos);
    // Lists and maps run the body once per item, with the item as dot. Empty ones do not return
    // here but fall through to the else branch at the end, as null does; any other kind is an
    // error.
    if (const auto* items = v.AsList(); items != nullptr && !items->empty()) {
      for (const auto& item : *items) {
        list(n.body, item);
      }
      return;
    }
    if (const auto* map = v.AsMap(); map != nullptr && !map->empty()) {
      for (const auto& [key, item] : *map) {
        // Only the map's value is bound to the dot; the body does not see the key.
        list(n.body, item);
      }
      return;
    }
    if (v.Kind() != ValueKind::Null && v.AsList() == nullptr && v.AsMap() == nullptr) {
      fail(n.pos, std::string("range can't iterate over ") + v.Text());
    }
    list(n.otherwise, dot);
  }

  void node(const CallNode& n, const Value& dot) {
    const auto it = set_.trees.find(n.name);
    if (it == set_.trees.end()) {
      fail(n.pos, "template \"" + n.name + "\" not defined");
    }
    // The stack includes the outermost template, so a limit of 3 allows three nested calls below
    // it and refuses the fourth.
    if (static_cast<int>(trees_.size()) > set_.limits.maxDepth) {
      fail(n.pos, "exceeded maximum template depth (" + std::to_string(set_.limits.maxDepth) + ")");
    }
    // Evaluated before the push, so an error in the argument is reported under the calling
    // template's name. Without an argument the called template gets null as its dot.
    const Value next = n.pipe ? pipeline(*n.pipe, dot, n.pos) : Value();
    trees_.push_back(it->second.get());
    list(it->second->root, next);
    trees_.pop_back();
  }

  // Takes the value through its escapers in order, each reading the output of the one before; the
  // last writes straight to the output. With an empty list, or Drop in front, nothing is written.
  void write(const Value& v, const std::vector<Escaper>& escapers) {
    if (escapers.empty() || escapers.front() == Escaper::Drop) {
      return;
    }
    std::string text;  // the printed value, when it is not a text already
    std::string_view current;
    size_t i = 0;
    // JsValue needs the value's kind, which is lost once it is printed, so it is only handled as
    // the first escaper. The chain then goes on from index 1.
    if (escapers.front() == Escaper::JsValue) {
      jsValue(v, text);
      current = text;
      i = 1;
    } else if (v.Kind() == ValueKind::String) {
      current = v.AsString();
    } else {
      text = v.Text();
      current = text;
    }
    if (i == escapers.size()) {
      out_ += current;
      return;
    }
    std::string buffers[2];
    // Two buffers take turns: while one holds the current input, the other receives the result, so
    // no escaper writes to the string it reads. Clearing keeps their capacity for longer chains.
    for (; i + 1 < escapers.size(); ++i) {
      std::string& next = buffers[i % 2];
      next.clear();
      applyEscaper(escapers[i], current, next);
      current = next;
    }
    applyEscaper(escapers.back(), current, out_);
  }

  Value pipeline(const Pipeline& pipe, const Value& dot, const Position& pos) {
    Value result;
    bool first = true;
    for (const auto& command : pipe.commands) {
      // The first command gets no piped value; each later one gets the result before it. That
      // pointer refers to the variable being assigned, which is fine because the command has
      // finished with it before the assignment.
      result = this->command(command, dot, first ? nullptr : &result, pos);
      first = false;
    }
    return result;
  }

  Value command(const Command& cmd, const Value& dot, const Value* piped, const Position& pos) {
    // A command without a function is a plain operand, and must have at least one argument.
    if (cmd.func.empty()) {
      return operand(cmd.args.front(), dot, pos);
    }
    std::vector<Value> args;
    args.reserve(cmd.args.size() + 1);
    for (const auto& arg : cmd.args) {
      args.push_back(operand(arg, dot, pos));
    }
    if (piped != nullptr) {
      // The piped value goes last: x | f 1 calls f with 1 and then x.
      args.push_back(*piped);
    }
    return call(cmd.func, args, pos);
  }

  Value operand(const Operand& op, const Value& dot, const Position& pos) {
    switch (op.kind) {
      case Operand::Kind::Dot:
        return dot;
      case Operand::Kind::Literal:
        return op.literal;
      case Operand::Kind::Call:
        return call(op.name, {}, pos);
      case Operand::Kind::Sub:
        return pipeline(*op.sub, dot, pos);
      case Operand::Kind::Field:
        break;
    }
    // Follows the field names from the root data or the dot. With no names, the starting value
    // itself is returned.
    const Value* current = op.fromRoot ? &root_ : &dot;
    for (const auto& field : op.fields) {
      // A null on the way ends the walk quietly, so .a.b.c is null when a is missing. If a is a
      // text instead, asking for b fails with its kind in the message.
      if (current->Kind() == ValueKind::Null) {
        return Value();  // a missing key, or a member of one: nothing
      }
      if (current->AsMap() == nullptr) {
        fail(pos, "can't evaluate field " + field + " in type " + kindName(current->Kind()));
      }
      current = current->Find(field);
      if (current == nullptr) {
        return Value();
      }
    }
    return *current;
  }

  Value call(const std::string& name, std::span<const Value> args, const Position& pos) {
    // Functions of the set are looked up first, so one that shares a builtin's name takes its
    // place.
    if (const auto it = set_.funcs.find(name); it != set_.funcs.end()) {
      auto result = it->second(args);
      if (!result) {
        fail(pos, "error calling " + name + ": " + result.error().message);
      }
      return std::move(result.value());
    }
    // Operands were evaluated before this call, so only the builtin's own bare messages are caught
    // here and a position is added just once.
    try {
      return callBuiltin(name, args);
    } catch (const ExecFailure& failure) {
      fail(pos, "error calling " + name + ": " + failure.message);
    }
  }

  const SetData& set_;
  const Value& root_;
  std::string& out_;
  std::vector<const Tree*> trees_;  // the template calls being run, innermost last
  uint64_t steps_ = 0;
};

}  // namespace

// The list searched here is kept by hand and must agree with the names that callBuiltin handles.
bool IsBuiltinFunc(std::string_view name) {
  for (const auto builtin : kBuiltins) {
    if (builtin == name) {
      return true;
    }
  }
  return false;
}

base::Status ExecuteTree(const SetData& set, const Tree& tree, const Value& data,
                         std::string& out) {
  // Output is appended directly while the tree runs, so after an error the string still holds what
  // was written up to that point. Exceptions other than ExecFailure, such as a failed allocation,
  // pass on to the caller.
  Executor executor(set, data, out);
  try {
    executor.Run(tree);
  } catch (const ExecFailure& failure) {
    return base::Error{failure.message};
  }
  return {};
}

}  // namespace web::detail
