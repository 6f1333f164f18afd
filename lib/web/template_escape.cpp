// Contextual escaping: follows the HTML (and the JavaScript, URL and CSS
// inside it) through the template's text, and gives each action the
// escapers that make its value safe where it lands.
//
// Every template starts and must end in element text. Branches of {{if}}
// and {{with}} must end in the same context, as must each pass through a
// {{range}} body; {{template}} calls are allowed in element text only.
// Places where a value could change the meaning of the markup around it
// (inside a tag or attribute name, a JS template literal, a srcset or
// srcdoc attribute, or text that ends in a half-written tag) are errors.
#include <algorithm>
#include <optional>

#include "base/text.hpp"
#include "web/template_tree.hpp"

namespace web::detail {
namespace {

enum class State : uint8_t {
  Text,         // element content
  RcData,       // <title> and <textarea> content: text, no tags
  TagName,      // right after a tag name (at the end of a text piece)
  Tag,          // inside a tag, between attributes
  AttrName,     // right after an attribute name (at the end of a text piece)
  AfterName,    // after an attribute name, before "="
  BeforeValue,  // after "=", before the value
  HtmlComment,  // <!-- ... -->
  Attr,         // a plain attribute value
  Url,          // a URL attribute value
  Js,           // JavaScript: a script element or an event handler attribute
  JsDqStr,      // "..." in JavaScript
  JsSqStr,      // '...' in JavaScript
  JsRegexp,     // /.../ in JavaScript
  JsBlockCmt,   // /* ... */
  JsLineCmt,    // // ...
  JsTmpl,       // `...` in JavaScript
  Css,          // a style element or attribute
  Unsupported,  // srcset and srcdoc values, and values of uncertain attributes
};

enum class Delim : uint8_t { None, Double, Single, Space };
enum class UrlPart : uint8_t { None, PreQuery, QueryOrFrag, Unknown };
enum class JsCtx : uint8_t { Regexp, DivOp, Unknown };
enum class Element : uint8_t { None, Script, Style, Textarea, Title };
enum class AttrKind : uint8_t { Plain, Script, Style, Url, Unsupported };

struct Context {
  State state = State::Text;
  Delim delim = Delim::None;
  UrlPart urlPart = UrlPart::None;
  JsCtx jsCtx = JsCtx::Regexp;
  Element element = Element::None;
  AttrKind attr = AttrKind::Plain;
  bool inCharClass = false;  // inside [...] of a JS regexp
  // A JS piece ended in "/": the next piece must not turn it into a comment.
  bool slashPending = false;

  bool operator==(const Context&) const = default;
};

std::string describe(const Context& c) {
  static constexpr const char* kStates[] = {"text",
                                            "RCDATA",
                                            "tag name",
                                            "tag",
                                            "attribute name",
                                            "after attribute name",
                                            "before value",
                                            "HTML comment",
                                            "attribute",
                                            "URL",
                                            "JS",
                                            "JS string",
                                            "JS string",
                                            "JS regexp",
                                            "JS comment",
                                            "JS comment",
                                            "JS template literal",
                                            "CSS",
                                            "srcset/srcdoc"};
  std::string s = "{";
  s += kStates[static_cast<int>(c.state)];
  if (c.delim == Delim::Double) {
    s += ", in \"...\"";
  } else if (c.delim == Delim::Single) {
    s += ", in '...'";
  } else if (c.delim == Delim::Space) {
    s += ", unquoted";
  }
  if (c.state == State::Url) {
    static constexpr const char* kParts[] = {"at start", "before query", "in query or fragment",
                                             "unknown part"};
    s += std::string(", ") + kParts[static_cast<int>(c.urlPart)];
  }
  return s + "}";
}

bool isHtmlSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}
// How many HTML spaces begin s.
size_t leadingSpaces(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && isHtmlSpace(s[i])) {
    ++i;
  }
  return i;
}
bool isAsciiLetter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool isAttrNameChar(char c) {
  return !isHtmlSpace(c) && c != '/' && c != '=' && c != '>';
}

Element elementNamed(std::string_view name) {
  if (base::EqualsIgnoreCase(name, "script")) {
    return Element::Script;
  }
  if (base::EqualsIgnoreCase(name, "style")) {
    return Element::Style;
  }
  if (base::EqualsIgnoreCase(name, "textarea")) {
    return Element::Textarea;
  }
  if (base::EqualsIgnoreCase(name, "title")) {
    return Element::Title;
  }
  return Element::None;
}

std::string_view elementName(Element e) {
  switch (e) {
    case Element::Script:
      return "script";
    case Element::Style:
      return "style";
    case Element::Textarea:
      return "textarea";
    case Element::Title:
      return "title";
    case Element::None:
      break;
  }
  return "";
}

AttrKind attrKind(std::string_view rawName) {
  std::string name;
  for (const char c : rawName) {
    name.push_back(base::ToLowerAscii(c));
  }
  if (name.starts_with("data-")) {
    name.erase(0, 5);
  } else if (const size_t colon = name.find(':'); colon != std::string::npos) {
    if (name.substr(0, colon) == "xmlns") {
      return AttrKind::Url;
    }
    name.erase(0, colon + 1);  // xlink:href is href
  }
  if (name.starts_with("on")) {
    return AttrKind::Script;
  }
  if (name == "style") {
    return AttrKind::Style;
  }
  if (name == "srcset" || name == "srcdoc") {
    return AttrKind::Unsupported;
  }
  for (const auto* url :
       {"action", "archive", "background", "cite", "classid", "codebase", "data", "formaction",
        "href", "icon", "longdesc", "manifest", "poster", "profile", "src", "usemap", "xmlns"}) {
    if (name == url) {
      return AttrKind::Url;
    }
  }
  if (name.find("src") != std::string::npos || name.find("uri") != std::string::npos ||
      name.find("url") != std::string::npos) {
    return AttrKind::Url;
  }
  return AttrKind::Plain;
}

State attrValueState(AttrKind kind) {
  switch (kind) {
    case AttrKind::Script:
      return State::Js;
    case AttrKind::Style:
      return State::Css;
    case AttrKind::Url:
      return State::Url;
    case AttrKind::Unsupported:
      return State::Unsupported;
    case AttrKind::Plain:
      break;
  }
  return State::Attr;
}

// The state in which an element's content begins.
Context afterTagEnd(Element e) {
  Context c;
  c.element = e;
  switch (e) {
    case Element::Script:
      c.state = State::Js;
      break;
    case Element::Style:
      c.state = State::Css;
      break;
    case Element::Textarea:
    case Element::Title:
      c.state = State::RcData;
      break;
    case Element::None:
      break;
  }
  return c;
}

// Decodes the character references of an attribute value that matter to
// the languages inside it (&quot; &#39; &#x3f; ...); others stay as they are.
std::string decodeEntities(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '&') {
      out.push_back(s[i]);
      continue;
    }
    const size_t semi = s.find(';', i);
    if (semi == std::string_view::npos || semi - i > 10) {
      out.push_back('&');
      continue;
    }
    const std::string_view ref = s.substr(i + 1, semi - i - 1);
    long code = -1;
    if (ref == "quot") {
      code = '"';
    } else if (ref == "apos") {
      code = '\'';
    } else if (ref == "amp") {
      code = '&';
    } else if (ref == "lt") {
      code = '<';
    } else if (ref == "gt") {
      code = '>';
    } else if (ref.size() > 1 && ref[0] == '#') {
      const bool hex = ref[1] == 'x' || ref[1] == 'X';
      const std::string digits(ref.substr(hex ? 2 : 1));
      char* end = nullptr;
      code = digits.empty() ? -1 : std::strtol(digits.c_str(), &end, hex ? 16 : 10);
      if (end == nullptr || *end != '\0') {
        code = -1;
      }
    }
    if (code < 0 || code > 0x7f) {
      out.push_back('&');  // leave anything else (non-ASCII included) undecoded
      continue;
    }
    out.push_back(static_cast<char>(code));
    i = semi;
  }
  return out;
}

bool isJsIdentPart(char c) {
  return isAsciiLetter(c) || (c >= '0' && c <= '9') || c == '_' || c == '$';
}

// Whether a "/" after this JavaScript text starts a regexp or a division.
JsCtx nextJsCtx(std::string_view s, JsCtx preceding) {
  while (!s.empty() && (isHtmlSpace(s.back()) || s.back() == '\v')) {
    s.remove_suffix(1);
  }
  if (s.empty()) {
    return preceding;
  }
  const char c = s.back();
  const size_t n = s.size();
  switch (c) {
    case '+':
    case '-': {
      size_t start = n - 1;
      while (start > 0 && s[start - 1] == c) {
        --start;
      }
      // "x++ /" divides; "x + /re/" and "- - -" start an operand.
      return (n - start) % 2 == 1 ? JsCtx::Regexp : JsCtx::DivOp;
    }
    case '.':
      return n > 1 && s[n - 2] >= '0' && s[n - 2] <= '9' ? JsCtx::DivOp : JsCtx::Regexp;
    case ',':
    case '<':
    case '>':
    case '=':
    case '*':
    case '%':
    case '&':
    case '|':
    case '^':
    case '?':
    case '!':
    case '~':
    case '(':
    case '[':
    case ':':
    case ';':
    case '{':
    case '}':
      return JsCtx::Regexp;
    default: {
      size_t j = n;
      while (j > 0 && isJsIdentPart(s[j - 1])) {
        --j;
      }
      const std::string_view word = s.substr(j);
      for (const auto* k : {"break", "case", "continue", "delete", "do", "else", "finally", "in",
                            "instanceof", "return", "throw", "try", "typeof", "void"}) {
        if (word == k) {
          return JsCtx::Regexp;
        }
      }
      return JsCtx::DivOp;
    }
  }
}

// The next line terminator of JavaScript: CR, LF, U+2028 or U+2029 (the
// position of its last byte).
size_t lineTerminator(std::string_view s, size_t from) {
  for (size_t i = from; i < s.size(); ++i) {
    if (s[i] == '\n' || s[i] == '\r') {
      return i;
    }
    if (s[i] == '\xE2' && i + 2 < s.size() && s[i + 1] == '\x80' &&
        (s[i + 2] == '\xA8' || s[i + 2] == '\xA9')) {
      return i + 2;
    }
  }
  return std::string_view::npos;
}

// The first "<!--", or "-->" with nothing but blanks before it on its line,
// at or after `from`: JavaScript reads both as line comments.
size_t htmlCommentInJs(std::string_view s, size_t from) {
  const size_t open = s.find("<!--", from);
  for (size_t close = s.find("-->", from); close != std::string_view::npos && close < open;
       close = s.find("-->", close + 1)) {
    size_t j = close;
    while (j > 0 && (s[j - 1] == ' ' || s[j - 1] == '\t')) {
      --j;
    }
    if (j == 0 || s[j - 1] == '\n' || s[j - 1] == '\r') {
      return close;
    }
  }
  return open;
}

class ContextTracker {
 public:
  explicit ContextTracker(std::string name) : name_(std::move(name)) {}

  base::Status Run(Tree& tree) {
    const auto end = list(tree.root, Context{});
    if (!end) {
      return base::Error{error_};
    }
    if (end->state != State::Text) {
      return base::Error{"html/template:" + name_ +
                         ": ends in a non-text context: " + describe(*end)};
    }
    return {};
  }

 private:
  std::nullopt_t fail(const Position& pos, const std::string& message) {
    if (error_.empty()) {
      error_ = "html/template:" + name_ + ":" + std::to_string(pos.line) + ":" +
               std::to_string(pos.column) + ": " + message;
    }
    return std::nullopt;
  }

  // An error in template text, at the line of the text being read.
  std::nullopt_t failText(const std::string& message) {
    int line = textLine_;
    for (const char* p = textBegin_; p != nullptr && p < textCursor_; ++p) {
      line += *p == '\n';
    }
    if (error_.empty()) {
      error_ = "html/template:" + name_ + ":" + std::to_string(line) + ": " + message;
    }
    return std::nullopt;
  }

  std::optional<Context> list(NodeList& nodes, Context c) {
    for (auto& node : nodes) {
      std::optional<Context> next;
      if (auto* text = std::get_if<TextNode>(&node.v)) {
        textLine_ = text->line;
        textBegin_ = text->text.data();
        next = this->text(c, text->text);
      } else if (auto* action = std::get_if<ActionNode>(&node.v)) {
        next = this->action(c, *action);
      } else if (auto* branch = std::get_if<IfNode>(&node.v)) {
        next = this->branch(c, *branch);
      } else if (auto* loop = std::get_if<RangeNode>(&node.v)) {
        next = this->loop(c, *loop);
      } else if (auto* call = std::get_if<CallNode>(&node.v)) {
        if (c.state != State::Text) {
          return fail(call->pos, "{{template \"" + call->name +
                                     "\"}} is only allowed in HTML "
                                     "text, not in " +
                                     describe(c));
        }
        next = c;
      }
      if (!next) {
        return std::nullopt;
      }
      c = *next;
    }
    return c;
  }

  // Two contexts that a branch or loop may end in, as one; nullopt when the
  // markup after them would mean different things.
  static std::optional<Context> join(Context a, Context b) {
    if (a == b) {
      return a;
    }
    Context x = a;
    Context y = b;
    x.urlPart = y.urlPart = UrlPart::None;
    if (x == y) {
      a.urlPart = UrlPart::Unknown;
      return a;
    }
    x = a;
    y = b;
    x.jsCtx = y.jsCtx = JsCtx::Regexp;
    if (x == y) {
      a.jsCtx = JsCtx::Unknown;
      return a;
    }
    // <input {{if .On}}checked{{end}}>: an optional attribute name.
    // <option{{if .On}} selected{{end}}>: a tag name that a piece ends in.
    const auto betweenAttrs = [](State s) {
      return s == State::Tag || s == State::TagName || s == State::AttrName ||
             s == State::AfterName;
    };
    if (betweenAttrs(a.state) && betweenAttrs(b.state) && a.element == b.element) {
      if (a.state == State::Tag) {
        return b;
      }
      if (b.state == State::Tag) {
        return a;
      }
      if (a.state == State::TagName || b.state == State::TagName) {
        // One branch ends after an attribute name, the other after the tag
        // name: what follows may not give that attribute a value.
        Context named = a.state == State::TagName ? b : a;
        named.attr = AttrKind::Unsupported;
        return named;
      }
      if (a.attr == b.attr) {
        a.state = a.state == State::AttrName || b.state == State::AttrName ? State::AttrName
                                                                           : State::AfterName;
        return a;
      }
    }
    // <p title={{if .T}}{{.T}}{{end}}>: an unquoted value that may be empty.
    if (a.state == State::BeforeValue && startUnquoted(a) == b) {
      return b;
    }
    if (b.state == State::BeforeValue && startUnquoted(b) == a) {
      return a;
    }
    return std::nullopt;
  }

  static Context startUnquoted(Context c) {
    c.state = attrValueState(c.attr);
    c.delim = Delim::Space;
    c.urlPart = UrlPart::None;
    c.jsCtx = JsCtx::Regexp;
    return c;
  }

  std::optional<Context> branch(Context c, IfNode& node) {
    const auto then = list(node.then, c);
    if (!then) {
      return std::nullopt;
    }
    const auto otherwise = list(node.otherwise, c);
    if (!otherwise) {
      return std::nullopt;
    }
    const auto joined = join(*then, *otherwise);
    if (!joined) {
      return fail(node.pos, std::string("{{") + (node.with ? "with" : "if") +
                                "}} branches end in different contexts: " + describe(*then) + ", " +
                                describe(*otherwise));
    }
    return joined;
  }

  std::optional<Context> loop(Context c, RangeNode& node) {
    auto after = list(node.body, c);
    if (!after) {
      return std::nullopt;
    }
    if (*after != c) {
      // The body may run again: it must be fine from where it ends too.
      const auto start = join(c, *after);
      if (!start) {
        return fail(node.pos, "on range loop re-entry: " + describe(c) + ", " + describe(*after));
      }
      after = list(node.body, *start);
      if (!after) {
        return std::nullopt;
      }
      if (!join(*start, *after) || *join(*start, *after) != *start) {
        return fail(node.pos,
                    "on range loop re-entry: " + describe(*start) + ", " + describe(*after));
      }
      after = start;
    }
    const auto otherwise = list(node.otherwise, c);
    if (!otherwise) {
      return std::nullopt;
    }
    const auto joined = join(*after, *otherwise);
    if (!joined) {
      return fail(node.pos, "{{range}} branches end in different contexts: " + describe(*after) +
                                ", " + describe(*otherwise));
    }
    return joined;
  }

  std::optional<Context> action(Context c, ActionNode& node) {
    node.escapers.clear();
    c.slashPending = false;  // a value never begins with "/" or "*"
    switch (c.state) {
      case State::TagName:
      case State::Tag:
      case State::AttrName:
      case State::AfterName:
        return fail(node.pos, "{{" + node.pos.source +
                                  "}} in an attribute name or tag position is not supported");
      case State::BeforeValue:
        c = startUnquoted(c);
        break;
      default:
        break;
    }
    auto& e = node.escapers;
    switch (c.state) {
      case State::Text:
      case State::RcData:
        e.push_back(Escaper::Html);
        break;
      case State::HtmlComment:
      case State::JsBlockCmt:
      case State::JsLineCmt:
        e.push_back(Escaper::Drop);
        break;
      case State::Attr:
        break;
      case State::Url:
        switch (c.urlPart) {
          case UrlPart::None:
            e.push_back(Escaper::UrlFilter);
            e.push_back(Escaper::UrlNormalize);
            break;
          case UrlPart::PreQuery:
            e.push_back(Escaper::UrlNormalize);
            break;
          case UrlPart::QueryOrFrag:
            e.push_back(Escaper::UrlEscape);
            break;
          case UrlPart::Unknown:
            return fail(node.pos,
                        "{{" + node.pos.source + "}} appears in an ambiguous context within a URL");
        }
        break;
      case State::Js:
        e.push_back(Escaper::JsValue);
        c.jsCtx = JsCtx::DivOp;
        break;
      case State::JsDqStr:
      case State::JsSqStr:
        e.push_back(Escaper::JsString);
        break;
      case State::JsRegexp:
        e.push_back(Escaper::JsRegexp);
        break;
      case State::JsTmpl:
        return fail(node.pos,
                    "{{" + node.pos.source + "}} in a JS template literal is not supported");
      case State::Css:
        e.push_back(Escaper::CssValue);
        break;
      case State::Unsupported:
        return fail(
            node.pos,
            "{{" + node.pos.source +
                "}} in this attribute value is not supported (srcset, srcdoc, or an attribute "
                "that a branch leaves out)");
      default:
        return fail(node.pos, "{{" + node.pos.source + "}} in unexpected context " + describe(c));
    }
    if (e.empty() || e.back() != Escaper::Drop) {
      if (c.delim == Delim::Space) {
        e.push_back(Escaper::HtmlUnquoted);
      } else if (c.delim != Delim::None) {
        e.push_back(Escaper::Html);
      }
    }
    return c;
  }

  // ---- text ----

  std::optional<Context> text(Context c, std::string_view s) {
    while (!s.empty()) {
      textCursor_ = s.data();
      size_t used = 0;
      std::optional<Context> next;
      if (c.delim != Delim::None) {
        next = attrValue(c, s, used);
      } else if (c.element != Element::None && c.state != State::Tag && c.state != State::TagName &&
                 c.state != State::AttrName && c.state != State::AfterName &&
                 c.state != State::BeforeValue) {
        next = rawText(c, s, used);
      } else {
        switch (c.state) {
          case State::Text:
            next = htmlText(c, s, used);
            break;
          case State::Tag:
            next = tag(c, s, used);
            break;
          case State::TagName:
            if (isAttrNameChar(s[0])) {
              return failText("a tag name is split by a template action");
            }
            c.state = State::Tag;
            next = c;
            break;
          case State::AttrName:
            if (isAttrNameChar(s[0])) {
              return failText("an attribute name is split by a template action");
            }
            c.state = State::AfterName;
            next = c;
            break;
          case State::AfterName:
            next = afterName(c, s, used);
            break;
          case State::BeforeValue:
            next = beforeValue(c, s, used);
            break;
          case State::HtmlComment: {
            const size_t end = s.find("-->");
            used = end == std::string_view::npos ? s.size() : end + 3;
            next = end == std::string_view::npos ? c : Context{};
            break;
          }
          default:
            return failText("text in unexpected context " + describe(c));
        }
      }
      if (!next) {
        return std::nullopt;
      }
      c = *next;
      s.remove_prefix(used);
    }
    return c;
  }

  std::optional<Context> htmlText(Context c, std::string_view s, size_t& used) {
    size_t k = 0;
    for (;;) {
      const size_t lt = s.find('<', k);
      if (lt == std::string_view::npos) {
        used = s.size();
        return c;
      }
      const std::string_view rest = s.substr(lt);
      if (rest.starts_with("<!--")) {
        used = lt + 4;
        Context comment;
        comment.state = State::HtmlComment;
        return comment;
      }
      size_t i = lt + 1;
      const bool endTag = i < s.size() && s[i] == '/';
      if (endTag) {
        ++i;
      }
      if (i == s.size() || (std::string_view("<!--").starts_with(rest) && rest.size() < 4)) {
        return failText("text ends in a partial tag \"" + std::string(rest) +
                        "\" before a template action");
      }
      if (isAsciiLetter(s[i])) {
        size_t j = i;
        while (j < s.size() && (isAsciiLetter(s[j]) || (s[j] >= '0' && s[j] <= '9') ||
                                s[j] == '-' || s[j] == ':')) {
          ++j;
        }
        Context t;
        t.state = j == s.size() ? State::TagName : State::Tag;
        t.element = endTag ? Element::None : elementNamed(s.substr(i, j - i));
        used = j;
        return t;
      }
      k = i;
    }
  }

  std::optional<Context> tag(Context c, std::string_view s, size_t& used) {
    size_t i = 0;
    while (i < s.size() && (isHtmlSpace(s[i]) || s[i] == '/')) {
      ++i;
    }
    if (i == s.size()) {
      used = i;
      return c;
    }
    if (s[i] == '>') {
      used = i + 1;
      return afterTagEnd(c.element);
    }
    size_t j = i;
    // An attribute name may begin with "=" in HTML; take it as part of the name.
    if (s[j] == '=') {
      ++j;
    }
    while (j < s.size() && isAttrNameChar(s[j])) {
      ++j;
    }
    c.attr = attrKind(s.substr(i, j - i));
    c.state = j == s.size() ? State::AttrName : State::AfterName;
    used = j;
    return c;
  }

  static std::optional<Context> afterName(Context c, std::string_view s, size_t& used) {
    const size_t i = leadingSpaces(s);
    if (i == s.size()) {
      used = i;
      return c;
    }
    if (s[i] == '=') {
      c.state = State::BeforeValue;
      used = i + 1;
      return c;
    }
    c.state = State::Tag;  // a name without a value; the next attribute begins
    c.attr = AttrKind::Plain;
    used = i;
    return c;
  }

  static std::optional<Context> beforeValue(Context c, std::string_view s, size_t& used) {
    size_t i = leadingSpaces(s);
    if (i == s.size()) {
      used = i;
      return c;
    }
    if (s[i] == '>') {  // <a href=>: an empty value
      c.state = State::Tag;
      c.attr = AttrKind::Plain;
      used = i;
      return c;
    }
    Context v = startUnquoted(c);
    if (s[i] == '"' || s[i] == '\'') {
      v.delim = s[i] == '"' ? Delim::Double : Delim::Single;
      ++i;
    }
    used = i;
    return v;
  }

  std::optional<Context> attrValue(Context c, std::string_view s, size_t& used) {
    const std::string_view ends = c.delim == Delim::Double   ? "\""
                                  : c.delim == Delim::Single ? "'"
                                                             : " \t\n\f\r>";
    const size_t end = s.find_first_of(ends);
    const std::string_view value = s.substr(0, end);
    if (c.delim == Delim::Space) {
      if (const size_t bad = value.find_first_of("\"'<=`"); bad != std::string_view::npos) {
        return failText("\"" + std::string(1, value[bad]) +
                        "\" in an unquoted attribute value: quote the value");
      }
    }
    auto inner = attrContent(c, decodeEntities(value), end == std::string_view::npos);
    if (!inner) {
      return std::nullopt;
    }
    if (end == std::string_view::npos) {
      used = s.size();
      return inner;
    }
    // The value ends; whatever state its content was in is over.
    Context t;
    t.state = State::Tag;
    t.element = c.element;
    used = c.delim == Delim::Space ? end : end + 1;
    return t;
  }

  std::optional<Context> attrContent(Context c, std::string_view s, bool pieceEnds) {
    switch (c.state) {
      case State::Url:
        return url(c, s);
      case State::Js:
      case State::JsDqStr:
      case State::JsSqStr:
      case State::JsRegexp:
      case State::JsBlockCmt:
      case State::JsLineCmt:
      case State::JsTmpl:
        return js(c, s, pieceEnds);
      default:
        return c;
    }
  }

  static Context url(Context c, std::string_view s) {
    if (s.find_first_of("#?") != std::string_view::npos) {
      c.urlPart = UrlPart::QueryOrFrag;
    } else if (c.urlPart == UrlPart::None &&
               std::any_of(s.begin(), s.end(), [](char ch) { return !isHtmlSpace(ch); })) {
      c.urlPart = UrlPart::PreQuery;
    }
    return c;
  }

  // Content of <script>, <style>, <title> or <textarea>, up to its end tag.
  std::optional<Context> rawText(Context c, std::string_view s, size_t& used) {
    const std::string_view name = elementName(c.element);
    size_t end = std::string_view::npos;
    for (size_t at = s.find("</"); at != std::string_view::npos; at = s.find("</", at + 1)) {
      const std::string_view after = s.substr(at + 2);
      if (after.size() < name.size()) {
        if (base::EqualsIgnoreCase(after, name.substr(0, after.size()))) {
          return failText("text ends in a partial end tag before a template action");
        }
        continue;
      }
      if (base::EqualsIgnoreCase(after.substr(0, name.size()), name)) {
        if (after.size() == name.size()) {
          return failText("text ends in a partial end tag before a template action");
        }
        const char sep = after[name.size()];
        if (isHtmlSpace(sep) || sep == '/' || sep == '>') {
          end = at;
          break;
        }
      }
    }
    if (end == std::string_view::npos && s.ends_with("<")) {
      return failText("text ends in a partial end tag before a template action");
    }
    const std::string_view inner = s.substr(0, end);
    std::optional<Context> next = c;
    if (c.state != State::Css && c.state != State::RcData) {
      next = js(c, inner, end == std::string_view::npos);
    }
    if (!next) {
      return std::nullopt;
    }
    if (end == std::string_view::npos) {
      used = s.size();
      return next;
    }
    used = end;  // the end tag itself is read as HTML text
    return Context{};
  }

  // Reading JavaScript goes in steps, one per state: a step reads from s[i]
  // on, updates the context and gives where the next step starts, kRestOfPiece
  // when the rest of the piece leaves the context as it is, or nullopt on an
  // error.
  using JsStep = std::optional<size_t>;
  static constexpr size_t kRestOfPiece = std::string_view::npos;

  // JavaScript text; `pieceEnds` when a template action follows it.
  std::optional<Context> js(Context c, std::string_view s, bool pieceEnds) {
    if (c.slashPending && !s.empty()) {
      if (s[0] == '/' || s[0] == '*') {
        return failText("\"/\" before a template action and \"" + std::string(1, s[0]) +
                        "\" after it would make a comment");
      }
      c.slashPending = false;
    }
    size_t i = 0;
    while (i < s.size()) {
      JsStep next;
      switch (c.state) {
        case State::Js:
          next = jsCode(c, s, i, pieceEnds);
          break;
        case State::JsDqStr:
        case State::JsSqStr:
        case State::JsTmpl:
          next = jsQuoted(c, s, i);
          break;
        case State::JsRegexp:
          next = jsRegexp(c, s, i);
          break;
        case State::JsLineCmt:
          next = jsLineComment(c, s, i);
          break;
        case State::JsBlockCmt:
          next = jsBlockComment(c, s, i);
          break;
        default:
          return c;
      }
      if (!next) {
        return std::nullopt;
      }
      if (*next == kRestOfPiece) {
        return c;
      }
      i = *next;
    }
    return c;
  }

  // Code: up to the next string, template literal, regexp, comment or
  // division.
  JsStep jsCode(Context& c, std::string_view s, size_t i, bool pieceEnds) {
    const size_t special = s.find_first_of("\"'`/", i);
    const size_t comment = htmlCommentInJs(s, i);
    if (comment < special) {
      // "<!--" and "-->" at the start of a line open line comments.
      c.jsCtx = nextJsCtx(s.substr(i, comment - i), c.jsCtx);
      c.state = State::JsLineCmt;
      return comment + (s[comment] == '<' ? 4 : 3);
    }
    const size_t k = special;
    if (k == std::string_view::npos) {
      c.jsCtx = nextJsCtx(s.substr(i), c.jsCtx);
      return kRestOfPiece;
    }
    c.jsCtx = nextJsCtx(s.substr(i, k - i), c.jsCtx);
    switch (s[k]) {
      case '"':
        c.state = State::JsDqStr;
        return k + 1;
      case '\'':
        c.state = State::JsSqStr;
        return k + 1;
      case '`':
        c.state = State::JsTmpl;
        return k + 1;
      default:
        return jsSlash(c, s, k, pieceEnds);
    }
  }

  // The "/" at s[k]: a comment, a regexp or a division.
  JsStep jsSlash(Context& c, std::string_view s, size_t k, bool pieceEnds) {
    if (k + 1 == s.size() && pieceEnds) {
      c.slashPending = true;
    }
    if (k + 1 < s.size() && s[k + 1] == '/') {
      c.state = State::JsLineCmt;
      return k + 2;
    }
    if (k + 1 < s.size() && s[k + 1] == '*') {
      c.state = State::JsBlockCmt;
      return k + 2;
    }
    if (c.jsCtx == JsCtx::Regexp) {
      c.state = State::JsRegexp;
      c.inCharClass = false;
    } else if (c.jsCtx == JsCtx::DivOp) {
      c.jsCtx = JsCtx::Regexp;
    } else {
      return failText("\"/\" could start a division or a regexp");
    }
    return k + 1;
  }

  // A string in double or single quotes, or a template literal.
  JsStep jsQuoted(Context& c, std::string_view s, size_t i) {
    const char quote = c.state == State::JsDqStr ? '"' : c.state == State::JsSqStr ? '\'' : '`';
    // A line break ends a quoted string (as a syntax error, so the script
    // does not run) but not a template literal.
    const bool literal = c.state == State::JsTmpl;
    const char stops[] = {'\\', quote, '$', literal ? '\0' : '\n', '\r', '\0'};
    const size_t k = s.find_first_of(stops, i);
    if (k == std::string_view::npos) {
      return kRestOfPiece;
    }
    if (s[k] == '\\') {
      return k + 2;
    }
    if (s[k] == '$') {
      if (literal && k + 1 < s.size() && s[k + 1] == '{') {
        return failText("JS template literal substitutions are not supported");
      }
      return k + 1;
    }
    c.state = State::Js;
    c.jsCtx = JsCtx::DivOp;
    return k + 1;
  }

  static JsStep jsRegexp(Context& c, std::string_view s, size_t i) {
    const size_t k = s.find_first_of("\\[]/\n\r", i);
    if (k == std::string_view::npos) {
      return kRestOfPiece;
    }
    if (s[k] == '\n' || s[k] == '\r') {
      c.state = State::Js;  // a syntax error; the script does not run
      c.jsCtx = JsCtx::Regexp;
    } else if (s[k] == '\\') {
      return k + 2;
    } else if (s[k] == '[') {
      c.inCharClass = true;
    } else if (s[k] == ']') {
      c.inCharClass = false;
    } else if (!c.inCharClass) {
      c.state = State::Js;
      c.jsCtx = JsCtx::DivOp;
    }
    return k + 1;
  }

  static JsStep jsLineComment(Context& c, std::string_view s, size_t i) {
    const size_t k = lineTerminator(s, i);
    if (k == std::string_view::npos) {
      return kRestOfPiece;
    }
    c.state = State::Js;
    return k + 1;
  }

  static JsStep jsBlockComment(Context& c, std::string_view s, size_t i) {
    const size_t k = s.find("*/", i);
    if (k == std::string_view::npos) {
      return kRestOfPiece;
    }
    c.state = State::Js;
    return k + 2;
  }

  std::string name_;
  std::string error_;
  // The text node being read, for the line of an error.
  int textLine_ = 1;
  const char* textBegin_ = nullptr;
  const char* textCursor_ = nullptr;
};

}  // namespace

base::Status EscapeTree(Tree& tree) {
  ContextTracker tracker(tree.name);
  return tracker.Run(tree);
}

}  // namespace web::detail
