// The template language's lexer and parser: text and "{{" "}}" actions into
// trees of nodes.
#include <charconv>
#include <optional>

#include "base/numbers.hpp"
#include "base/utf8.hpp"
#include "web/template_tree.hpp"

namespace web::detail {
namespace {

constexpr std::string_view kOpen = "{{";
constexpr std::string_view kClose = "}}";

// These four characters separate tokens inside an action and are also what the trim markers strip
// from text.
bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}
// ASCII only, so a byte of a multi-byte UTF-8 letter neither starts nor continues a name.
bool isIdentStart(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
bool isDigit(char c) {
  return c >= '0' && c <= '9';
}
bool isIdentPart(char c) {
  return isIdentStart(c) || isDigit(c);
}

// true, false and nil are not listed because parseOperand turns them into literals. break and
// continue are, so parseList rejects them by name instead of looking for a function.
bool isKeyword(std::string_view word) {
  for (const auto* k :
       {"if", "else", "end", "range", "with", "template", "define", "block", "break", "continue"}) {
    if (word == k) {
      return true;
    }
  }
  return false;
}

// One lexical unit inside an action; kind decides which member holds the data. .a.b is a Field
// with fields a and b, $.a is a Root with field a, and a bare $ is a Root with no fields.
struct Token {
  enum class Kind { Ident, Field, Dot, Root, String, Number, Pipe, LParen, RParen };
  Kind kind;
  std::string text;                 // Ident name, String value
  std::vector<std::string> fields;  // Field and Root chains
  Value number;
  size_t offset = 0;
};

// What nextItem hands to parseList: a stretch of literal text, one whole action with its tokens,
// or the end of input. A default Item is End, and a Text item fills only the line of pos.
struct Item {
  enum class Kind { Text, Action, End };
  Kind kind = Kind::End;
  std::string text;  // Text
  std::vector<Token> tokens;
  Position pos;
};

// Nested lists ({{if}} in {{range}} ...) and parentheses, at most.
constexpr int kMaxNesting = 100;

// Thrown inside the parser only and caught at its entry point, so that the
// recursive descent stays readable; callers get a Result.
struct ParseFailure {
  std::string message;
};

// Lexer and recursive-descent parser in one object. parseList pulls items through nextItem and
// calls the other parse functions, which call parseList again for bodies; cursor_, pending_ and
// trimNext_ keep the lexer's place between calls. Run moves its result out, so one Parser serves
// one parse. text_ and isFunc_ refer to the caller's objects, which must outlive the parser.
class Parser {
 public:
  Parser(const std::string& name, std::string_view text,
         const std::function<bool(std::string_view)>& isFunc)
      : text_(text), isFunc_(isFunc) {
    names_.push_back(name);
  }

  // parseList returns at an {{end}} or {{else}} that no inner construct has claimed, so at the top
  // level any ending but end of input is an error. The main tree goes in front of the defined
  // ones, even when it is empty. Only ParseFailure becomes a Result; other exceptions pass
  // through.
  base::Result<std::vector<Tree>> Run() {
    try {
      Tree main{names_.front(), {}};
      auto [nodes, end] = parseList();
      if (end.kind != Terminator::Kind::Eof) {
        failAt(end.pos, "unexpected {{" + end.word + "}}");
      }
      main.root = std::move(nodes);
      trees_.insert(trees_.begin(), std::move(main));
      return std::move(trees_);
    } catch (const ParseFailure& failure) {
      return base::Error{failure.message};
    }
  }

 private:
  // Why a list stopped. parseList consumes the {{end}} or {{else}} itself and leaves it to the
  // caller to decide whether that ending fits.
  struct Terminator {
    enum class Kind { Eof, End, Else };
    Kind kind = Kind::Eof;
    std::string word;
    Position pos;
    std::vector<Token> rest;  // after "else": "if ..." or "with ..."
  };

  // ---- errors and positions ----

  [[noreturn]] void failAtLine(int line, const std::string& message) {
    // names_.back() is the innermost open define or block, so an error in its body carries that
    // name, as in "template: row:3: unclosed action".
    throw ParseFailure{"template: " + names_.back() + ":" + std::to_string(line) + ": " + message};
  }
  [[noreturn]] void failAt(const Position& pos, const std::string& message) {
    failAtLine(pos.line, message);
  }

  int lineAt(size_t offset) {
    // Offsets only move forward while lexing, so count incrementally.
    if (offset < lineOffset_) {
      lineOffset_ = 0;
      line_ = 1;
    }
    for (; lineOffset_ < offset && lineOffset_ < text_.size(); ++lineOffset_) {
      if (text_[lineOffset_] == '\n') {
        ++line_;
      }
    }
    return line_;
  }

  // The column is a 0-based byte count. In "ab\ncd{{x}}" the x is at offset 7 and the newline at
  // 2, so the column is 7 - 2 - 1 = 4. Offset 0 is handled apart because offset - 1 would wrap.
  // The source excerpt loses trailing space and is cut at 60 bytes.
  Position positionAt(size_t offset, size_t end) {
    Position pos;
    pos.line = lineAt(offset);
    const size_t lineStart = text_.rfind('\n', offset == 0 ? 0 : offset - 1);
    pos.column = static_cast<int>(
        lineStart == std::string_view::npos || offset == 0 ? offset : offset - lineStart - 1);
    std::string_view source = text_.substr(offset, end > offset ? end - offset : 0);
    while (!source.empty() && isSpace(source.back())) {
      source.remove_suffix(1);
    }
    pos.source = std::string(source.substr(0, 60));
    return pos;
  }

  // ---- lexing ----

  Item nextItem() {
    // An action found behind some text is lexed in the same call as that text and waits here until
    // the text has been handed out.
    if (pending_) {
      return takePending();
    }
    for (;;) {
      if (cursor_ >= text_.size()) {
        return Item{};
      }
      const size_t open = text_.find(kOpen, cursor_);
      if (open == std::string_view::npos) {
        std::string_view tail = text_.substr(cursor_);
        cursor_ = text_.size();
        return textItem(tail);
      }
      std::string_view before = text_.substr(cursor_, open - cursor_);
      size_t p = open + kOpen.size();
      bool leftTrim = false;
      // A left trim marker needs white space after the minus: {{- 3}} trims and holds 3, while
      // {{-3}} is the number -3.
      if (p + 1 < text_.size() && text_[p] == '-' && isSpace(text_[p + 1])) {
        leftTrim = true;
        p += 2;
      }
      if (leftTrim) {
        while (!before.empty() && isSpace(before.back())) {
          before.remove_suffix(1);
        }
      }
      // This must run before the tag is lexed: textItem uses up the trimNext_ left by the previous
      // tag, and lexing this tag may set it again for the text that follows.
      Item text = textItem(before);
      // A comment: {{/* ... */}}, also with trim markers.
      size_t commentAt = p;
      while (leftTrim && commentAt < text_.size() && isSpace(text_[commentAt])) {
        ++commentAt;
      }
      if (text_.substr(commentAt, 2) == "/*") {
        lexComment(commentAt);
      } else {
        pending_ = lexAction(open, p);
      }
      // Empty text between tags makes no item. After a comment nothing is pending either, so the
      // loop goes on to the next stretch.
      if (!text.text.empty()) {
        return text;
      }
      if (pending_) {
        return takePending();
      }
    }
  }

  // The item lexed ahead, which is due now.
  Item takePending() {
    Item item = std::move(*pending_);
    // Moving out of the optional leaves it engaged; without the reset nextItem would hand out the
    // emptied item again.
    pending_.reset();
    return item;
  }

  Item textItem(std::string_view text) {
    // A right trim reaches only the text directly behind its tag. In "{{.a -}}{{.b}} x" the empty
    // text between the tags clears the flag, so the space before x is kept.
    if (trimNext_) {
      while (!text.empty() && isSpace(text.front())) {
        text.remove_prefix(1);
      }
      trimNext_ = false;
    }
    Item item;
    item.kind = Item::Kind::Text;
    item.text = std::string(text);
    // text is still a view into text_, so the pointer difference is its offset. Taken after
    // trimming, it gives the line of the first character kept.
    item.pos.line = lineAt(static_cast<size_t>(text.data() - text_.data()));
    return item;
  }

  void lexComment(size_t at) {
    const int line = lineAt(at);
    const size_t close = text_.find("*/", at + 2);
    if (close == std::string_view::npos) {
      failAtLine(line, "unclosed comment");
    }
    size_t p = close + 2;
    if (text_.substr(p, 4) == " -}}" ||
        (p + 3 < text_.size() && isSpace(text_[p]) && text_.substr(p + 1, 3) == "-}}")) {
      trimNext_ = true;
      p += 4;
    } else if (text_.substr(p, 2) == kClose) {
      p += 2;
    } else {
      failAtLine(line, "comment ends before closing delimiter");
    }
    cursor_ = p;
  }

  // Lexes from p to the closing delimiter and leaves cursor_ behind it. Tokens may spread over
  // several lines, and errors name the line of the opening one. The delimiter is looked for only
  // between tokens, so {{"}}"}} is an action holding the string "}}".
  Item lexAction(size_t open, size_t p) {
    Item item;
    item.kind = Item::Kind::Action;
    const int startLine = lineAt(open);
    size_t first = p;
    while (first < text_.size() && isSpace(text_[first])) {
      ++first;
    }
    for (;;) {
      while (p < text_.size() && isSpace(text_[p])) {
        ++p;
      }
      if (p >= text_.size()) {
        failAtLine(startLine, "unclosed action");
      }
      if (text_.substr(p, 2) == kClose) {
        item.pos = positionAt(first, p);
        cursor_ = p + 2;
        return item;
      }
      // A right trim marker needs white space before the minus. It is tested before lexToken,
      // which rejects a minus that starts no number, as it does in {{.x-}}.
      if (text_.substr(p, 3) == "-}}" && p > open + 2 && isSpace(text_[p - 1])) {
        item.pos = positionAt(first, p);
        cursor_ = p + 3;
        trimNext_ = true;
        return item;
      }
      item.tokens.push_back(lexToken(p, startLine));
    }
  }

  // Lexes one token at p and moves p past it. Each branch consumes at least one character or
  // throws, so the loop in lexAction advances. The order of the dot tests matters: .a is a Field,
  // .5 a Number and any other dot a Dot.
  Token lexToken(size_t& p, int line) {
    Token t;
    t.offset = p;
    const char c = text_[p];
    // Collects names for as long as a dot is directly followed by a letter or underscore. ".a.b"
    // is one token with two fields, ".a .b" is two tokens.
    const auto lexChain = [&](Token& token) {
      while (p < text_.size() && text_[p] == '.' && p + 1 < text_.size() &&
             isIdentStart(text_[p + 1])) {
        ++p;
        const size_t start = p;
        while (p < text_.size() && isIdentPart(text_[p])) {
          ++p;
        }
        token.fields.emplace_back(text_.substr(start, p - start));
      }
    };
    if (c == '"') {
      t.kind = Token::Kind::String;
      t.text = lexQuoted(p, line);
    } else if (c == '`') {
      // A raw string has no escapes and may contain newlines, unlike one in double quotes.
      const size_t close = text_.find('`', p + 1);
      if (close == std::string_view::npos) {
        failAtLine(line, "unterminated raw quoted string");
      }
      t.kind = Token::Kind::String;
      t.text = std::string(text_.substr(p + 1, close - p - 1));
      p = close + 1;
    } else if (c == '.' && p + 1 < text_.size() && isIdentStart(text_[p + 1])) {
      t.kind = Token::Kind::Field;
      lexChain(t);
    } else if (c == '.' && !(p + 1 < text_.size() && isDigit(text_[p + 1]))) {
      t.kind = Token::Kind::Dot;
      ++p;
    } else if (c == '$') {
      ++p;
      if (p < text_.size() && isIdentPart(text_[p])) {
        failAtLine(line, "variables are not supported");
      }
      t.kind = Token::Kind::Root;
      lexChain(t);
    } else if (isDigit(c) || c == '.' ||
               ((c == '-' || c == '+') && p + 1 < text_.size() &&
                (isDigit(text_[p + 1]) || text_[p + 1] == '.'))) {
      t.kind = Token::Kind::Number;
      t.number = lexNumber(p, line);
    } else if (isIdentStart(c)) {
      const size_t start = p;
      while (p < text_.size() && isIdentPart(text_[p])) {
        ++p;
      }
      t.kind = Token::Kind::Ident;
      t.text = std::string(text_.substr(start, p - start));
    } else if (c == '|') {
      t.kind = Token::Kind::Pipe;
      ++p;
    } else if (c == '(') {
      t.kind = Token::Kind::LParen;
      ++p;
    } else if (c == ')') {
      t.kind = Token::Kind::RParen;
      ++p;
    } else if (c == ':' || c == '=') {
      failAtLine(line, "variables are not supported");
    } else {
      failAtLine(line, "unexpected \"" + std::string(1, c) + "\" in command");
    }
    return t;
  }

  // p is at the opening quote on entry and just behind the closing one on return. A newline or the
  // end of the text before the closing quote is an error.
  std::string lexQuoted(size_t& p, int line) {
    std::string out;
    ++p;
    // Reads exactly n hex digits and moves p past them. The callers ask for at most 8, so the
    // value fits in 32 bits; 00e9 gives 14 * 16 + 9 = 233.
    const auto hexDigits = [&](size_t n) -> uint32_t {
      uint32_t v = 0;
      for (size_t i = 0; i < n; ++i, ++p) {
        if (p >= text_.size()) {
          failAtLine(line, "unterminated quoted string");
        }
        const char h = text_[p];
        int d = -1;
        if (isDigit(h)) {
          d = h - '0';
        } else if (h >= 'a' && h <= 'f') {
          d = h - 'a' + 10;
        } else if (h >= 'A' && h <= 'F') {
          d = h - 'A' + 10;
        }
        if (d < 0) {
          failAtLine(line, "invalid escape in quoted string");
        }
        v = v * 16 + static_cast<uint32_t>(d);
      }
      return v;
    };
    for (;;) {
      if (p >= text_.size() || text_[p] == '\n') {
        failAtLine(line, "unterminated quoted string");
      }
      const char c = text_[p++];
      if (c == '"') {
        return out;
      }
      if (c != '\\') {
        out.push_back(c);
        continue;
      }
      if (p >= text_.size()) {
        failAtLine(line, "unterminated quoted string");
      }
      const char e = text_[p++];
      switch (e) {
        case 'n':
          out.push_back('\n');
          break;
        case 't':
          out.push_back('\t');
          break;
        case 'r':
          out.push_back('\r');
          break;
        case 'a':
          out.push_back('\a');
          break;
        case 'b':
          out.push_back('\b');
          break;
        case 'f':
          out.push_back('\f');
          break;
        case 'v':
          out.push_back('\v');
          break;
        case '\\':
        case '"':
        case '\'':
          out.push_back(e);
          break;
        case 'x':
          // This form appends a single byte as it stands, while the u and U forms below name a
          // code point to be encoded: xe9 adds the byte E9, u00e9 the two bytes C3 A9.
          out.push_back(static_cast<char>(hexDigits(2)));
          break;
        case 'u':
        case 'U':
          appendUtf8(out, hexDigits(e == 'u' ? 4 : 8), line);
          break;
        default:
          failAtLine(line, "invalid escape in quoted string");
      }
    }
  }

  void appendUtf8(std::string& out, uint32_t cp, int line) {
    // Surrogates and values above 10FFFF have no valid UTF-8 form, so they are refused before the
    // encoder sees them.
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      failAtLine(line, "invalid escape in quoted string");
    }
    base::utf8::AppendCodePoint(out, cp);
  }

  // Takes the longest run of characters that could belong to a number and converts it as one
  // literal, so 1.5x is a bad number and not 1.5 followed by a name. A dot or an e selects double,
  // anything else a 64-bit integer. In 1e+5 the plus is included because it follows the e.
  Value lexNumber(size_t& p, int line) {
    const size_t start = p;
    if (text_[p] == '-' || text_[p] == '+') {
      ++p;
    }
    bool isFloat = false;
    while (p < text_.size() && (isIdentPart(text_[p]) || text_[p] == '.' ||
                                ((text_[p] == '-' || text_[p] == '+') &&
                                 (text_[p - 1] == 'e' || text_[p - 1] == 'E')))) {
      if (text_[p] == '.' || text_[p] == 'e' || text_[p] == 'E') {
        isFloat = true;
      }
      ++p;
    }
    std::string_view literal = text_.substr(start, p - start);
    if (!isFloat) {
      if (auto n = base::ParseInt64(literal)) {
        return Value(*n);
      }
      failAtLine(line, "bad number syntax: " + std::string(literal));
    }
    // std::from_chars accepts a leading minus but no plus, so +1.5 would fail without this.
    if (literal.front() == '+') {
      literal.remove_prefix(1);
    }
    double d = 0;
    const auto [end, ec] = std::from_chars(literal.data(), literal.data() + literal.size(), d);
    // Rejects leftovers, such as the .3 in 1.2.3, and values outside the range of double, such as
    // 1e999.
    if (ec != std::errc() || end != literal.data() + literal.size()) {
      failAtLine(line, "bad number syntax: " + std::string(literal));
    }
    return Value(d);
  }

  // ---- parsing ----

  std::pair<NodeList, Terminator> parseList() {
    // The top-level list counts as one level, and open parentheses in parseOperand share the
    // counter. No item has been read at this level yet, so the message uses the line the lexer has
    // reached.
    if (++nesting_ > kMaxNesting) {
      throw ParseFailure{"template: " + names_.back() + ":" + std::to_string(line_) +
                         ": template nested too deeply"};
    }
    // The destructor gives the level back on each way out from here on, a throw from deeper down
    // included.
    struct Leave {
      int& n;
      ~Leave() { --n; }
    } leave{nesting_};
    NodeList nodes;
    for (;;) {
      Item item = nextItem();
      if (item.kind == Item::Kind::End) {
        return {std::move(nodes), Terminator{}};
      }
      if (item.kind == Item::Kind::Text) {
        nodes.push_back(Node{TextNode{std::move(item.text), item.pos.line}});
        continue;
      }
      const auto& tokens = item.tokens;
      if (tokens.empty()) {
        failAt(item.pos, "missing value for command");
      }
      // A keyword steers the parser only as the first token; word stays empty for an ordinary
      // action.
      const std::string word =
          tokens[0].kind == Token::Kind::Ident && isKeyword(tokens[0].text) ? tokens[0].text : "";
      if (word == "end" || word == "else") {
        if (word == "end" && tokens.size() > 1) {
          failAt(item.pos, "unexpected " + describe(tokens[1]) + " in end");
        }
        Terminator t;
        t.kind = word == "end" ? Terminator::Kind::End : Terminator::Kind::Else;
        t.word = word;
        t.pos = item.pos;
        // Empty for a plain {{else}}; for {{else if .x}} it holds if and .x, which parseIf reads.
        // The tokens are copied because item is gone once this function returns.
        t.rest.assign(tokens.begin() + 1, tokens.end());
        return {std::move(nodes), std::move(t)};
      }
      if (word == "if" || word == "with") {
        nodes.push_back(parseIf(item, std::span(tokens).subspan(1), word == "with"));
      } else if (word == "range") {
        nodes.push_back(parseRange(item));
      } else if (word == "template") {
        nodes.push_back(parseCall(item, "template"));
      } else if (word == "define") {
        parseDefine(item);
      } else if (word == "block") {
        // A block is a call at this place plus a definition: parseCall makes the node and parses
        // the value, then parseDefine reads the body up to its {{end}} and stores it as a separate
        // tree.
        nodes.push_back(parseCall(item, "block"));
        parseDefine(item);
      } else if (!word.empty()) {
        failAt(item.pos, "{{" + word + "}} is not supported");
      } else {
        ActionNode action;
        action.pipe = parsePipeline(item.tokens, item.pos, "command");
        // The position is moved only now because parsePipeline needs it for its errors.
        action.pos = std::move(item.pos);
        nodes.push_back(Node{std::move(action)});
      }
    }
  }

  // The condition is passed apart from item because a chained {{else if}} has its tokens in the
  // terminator; item supplies only the position. When the input ends too early, the error points
  // to the opening tag.
  Node parseIf(const Item& item, std::span<const Token> condition, bool with) {
    IfNode node;
    node.with = with;
    node.pos = item.pos;
    node.pipe = parsePipeline(condition, item.pos, with ? "with" : "if");
    auto [then, end] = parseList();
    node.then = std::move(then);
    if (end.kind == Terminator::Kind::Eof) {
      failAt(item.pos, "unexpected EOF");
    }
    if (end.kind == Terminator::Kind::Else) {
      if (!end.rest.empty()) {
        const Token& next = end.rest.front();
        if (next.kind != Token::Kind::Ident || (next.text != "if" && next.text != "with")) {
          failAt(end.pos, "unexpected " + describe(next) + " in else");
        }
        // {{else if x}} continues with an {{if}} that shares the {{end}}.
        Item chained;
        // {{if .a}}A{{else if .b}}B{{else}}C{{end}} becomes a node for .a whose otherwise holds
        // one node for .b with B and C. The inner call consumes the only {{end}}, so this one must
        // return without reading another list.
        chained.pos = end.pos;
        node.otherwise.push_back(
            parseIf(chained, std::span(end.rest).subspan(1), next.text == "with"));
        return Node{std::move(node)};
      }
      auto [otherwise, last] = parseList();
      if (last.kind != Terminator::Kind::End) {
        failAt(
            last.kind == Terminator::Kind::Eof ? item.pos : last.pos,
            last.kind == Terminator::Kind::Eof ? "unexpected EOF" : "expected end; found {{else}}");
      }
      node.otherwise = std::move(otherwise);
    }
    return Node{std::move(node)};
  }

  // An {{else}} list replaces end, so one check at the bottom covers both forms: the list that
  // came last must have stopped at {{end}}. Unlike in parseIf, nothing may follow the word else.
  Node parseRange(const Item& item) {
    RangeNode node;
    node.pos = item.pos;
    node.pipe = parsePipeline(std::span(item.tokens).subspan(1), item.pos, "range");
    auto [body, end] = parseList();
    node.body = std::move(body);
    if (end.kind == Terminator::Kind::Else) {
      if (!end.rest.empty()) {
        failAt(end.pos, "unexpected " + describe(end.rest.front()) + " in else");
      }
      auto [otherwise, last] = parseList();
      node.otherwise = std::move(otherwise);
      end = std::move(last);
    }
    if (end.kind != Terminator::Kind::End) {
      failAt(end.kind == Terminator::Kind::Eof ? item.pos : end.pos,
             end.kind == Terminator::Kind::Eof ? "unexpected EOF" : "expected end; found {{else}}");
    }
    return Node{std::move(node)};
  }

  // {{template "name"}}, {{template "name" pipeline}}, {{block "name" pipeline}}.
  Node parseCall(const Item& item, const std::string& word) {
    const auto& tokens = item.tokens;
    if (tokens.size() < 2 || tokens[1].kind != Token::Kind::String) {
      failAt(item.pos, "missing name in " + word);
    }
    CallNode node;
    node.name = tokens[1].text;
    node.pos = item.pos;
    // A template call may go without a value and then leaves pipe as constructed; a block may not.
    if (tokens.size() > 2) {
      node.pipe = parsePipeline(std::span(tokens).subspan(2), item.pos, word);
    } else if (word == "block") {
      failAt(item.pos, "missing value for block");
    }
    return Node{std::move(node)};
  }

  // Reads a body up to {{end}} and adds it to trees_, leaving no node in the surrounding list.
  // Tokens after a block's name are ignored here because parseCall has parsed them. Inner blocks
  // finish first, so their trees precede the outer one, and a repeated name gives two trees.
  void parseDefine(const Item& item) {
    const auto& tokens = item.tokens;
    const bool isBlock = tokens[0].text == "block";
    if (tokens.size() < 2 || tokens[1].kind != Token::Kind::String) {
      failAt(item.pos, "missing name in " + tokens[0].text);
    }
    if (!isBlock && tokens.size() > 2) {
      failAt(item.pos, "unexpected " + describe(tokens[2]) + " in define");
    }
    // depth_ counts open define and block bodies: a define may stand in neither, a block in both.
    if (depth_ > 0 && !isBlock) {
      failAt(item.pos, "unexpected {{define}}");
    }
    ++depth_;
    // Pushed before the body is parsed so that errors inside it carry this name. A throw skips the
    // pop, but it also ends the parse.
    names_.push_back(tokens[1].text);
    auto [body, end] = parseList();
    if (end.kind != Terminator::Kind::End) {
      failAt(end.kind == Terminator::Kind::Eof ? item.pos : end.pos,
             end.kind == Terminator::Kind::Eof ? "unexpected EOF" : "unexpected {{else}}");
    }
    Tree tree{tokens[1].text, std::move(body)};
    names_.pop_back();
    --depth_;
    trees_.push_back(std::move(tree));
  }

  // A whole pipeline: every token must belong to it.
  Pipeline parsePipeline(std::span<const Token> tokens, const Position& pos,
                         const std::string& context) {
    if (tokens.empty()) {
      failAt(pos, "missing value for " + context);
    }
    size_t i = 0;
    Pipeline pipe = parsePipelineAt(tokens, i, pos);
    // parsePipelineAt stops early only at a closing parenthesis. At this level none is open, so
    // ".x)" is reported here.
    if (i != tokens.size()) {
      failAt(pos, "unexpected " + describe(tokens[i]) + " in " + context);
    }
    return pipe;
  }

  // Commands separated by "|", up to the end or a ")".
  Pipeline parsePipelineAt(std::span<const Token> tokens, size_t& i, const Position& pos) {
    Pipeline pipe;
    for (;;) {
      Command command = parseCommand(tokens, i, pos);
      // The first stage may be a plain value, but later ones must start with a function: ".x | .y"
      // fails at stage 2. A trailing "|" fails in parseCommand, which finds nothing to read.
      if (!pipe.commands.empty() && command.func.empty()) {
        failAt(pos, "non executable command in pipeline stage " +
                        std::to_string(pipe.commands.size() + 1));
      }
      pipe.commands.push_back(std::move(command));
      if (i == tokens.size() || tokens[i].kind != Token::Kind::Pipe) {
        return pipe;
      }
      ++i;
    }
  }

  // A command is a function with any number of operands, or exactly one operand without a
  // function, so ".a .b" is an error. How many arguments the function takes is not checked here.
  Command parseCommand(std::span<const Token> tokens, size_t& i, const Position& pos) {
    Command command;
    const size_t start = i;
    // Only the leading name takes arguments. With functions f and g, "f g .x" gives f two
    // operands, a Call of g without arguments and .x.
    if (i < tokens.size() && tokens[i].kind == Token::Kind::Ident && isFunc_(tokens[i].text)) {
      command.func = tokens[i].text;
      ++i;
    }
    while (i < tokens.size() && tokens[i].kind != Token::Kind::Pipe &&
           tokens[i].kind != Token::Kind::RParen) {
      command.args.push_back(parseOperand(tokens, i, pos));
    }
    if (command.func.empty() && command.args.empty()) {
      failAt(pos, "missing value for command");
    }
    if (command.func.empty() && command.args.size() > 1) {
      failAt(pos, "can't give argument to non-function " + describe(tokens[start]));
    }
    return command;
  }

  // Consumes one token or, for an opening parenthesis, everything through its partner.
  Operand parseOperand(std::span<const Token> tokens, size_t& i, const Position& pos) {
    const Token& t = tokens[i++];
    Operand op;
    switch (t.kind) {
      case Token::Kind::Dot:
        op.kind = Operand::Kind::Dot;
        return op;
      case Token::Kind::Field:
      case Token::Kind::Root:
        op.kind = Operand::Kind::Field;
        op.fromRoot = t.kind == Token::Kind::Root;
        op.fields = t.fields;
        return op;
      case Token::Kind::String:
        op.kind = Operand::Kind::Literal;
        op.literal = Value(t.text);
        return op;
      case Token::Kind::Number:
        op.kind = Operand::Kind::Literal;
        op.literal = t.number;
        return op;
      case Token::Kind::Ident:
        if (t.text == "true" || t.text == "false") {
          op.kind = Operand::Kind::Literal;
          op.literal = Value(t.text == "true");
          return op;
        }
        // The literal keeps its default-constructed value, which stands for nil.
        if (t.text == "nil") {
          op.kind = Operand::Kind::Literal;
          return op;
        }
        if (isKeyword(t.text)) {
          failAt(pos, "unexpected keyword " + t.text);
        }
        if (!isFunc_(t.text)) {
          failAt(pos, "function \"" + t.text + "\" not defined");
        }
        op.kind = Operand::Kind::Call;
        op.name = t.text;
        return op;
      case Token::Kind::LParen: {
        // Parentheses recurse through parsePipelineAt and parseCommand back to here, so their
        // depth is limited too. For "(f .x)" the inner call stops at the closing parenthesis,
        // which is checked and skipped below.
        if (++nesting_ > kMaxNesting) {
          failAt(pos, "pipeline nested too deeply");
        }
        auto sub = std::make_shared<Pipeline>(parsePipelineAt(tokens, i, pos));
        --nesting_;
        if (i == tokens.size() || tokens[i].kind != Token::Kind::RParen) {
          failAt(pos, "unclosed left paren");
        }
        ++i;
        op.kind = Operand::Kind::Sub;
        op.sub = std::move(sub);
        return op;
      }
      case Token::Kind::RParen:
        // failAt does not return, so this case does not run on into the next.
        failAt(pos, "unexpected right paren");
      case Token::Kind::Pipe:
        break;
    }
    failAt(pos, "unexpected " + describe(t) + " in operand");
  }

  // Spells a token for error messages: a Root with fields a and b becomes <$.a.b>. A number shows
  // its parsed value, which may differ from how it was written.
  static std::string describe(const Token& t) {
    switch (t.kind) {
      case Token::Kind::Ident:
        return "<" + t.text + ">";
      case Token::Kind::String:
        return "\"" + t.text + "\"";
      case Token::Kind::Pipe:
        return "\"|\"";
      case Token::Kind::LParen:
        return "\"(\"";
      case Token::Kind::RParen:
        return "\")\"";
      case Token::Kind::Dot:
        return "<.>";
      case Token::Kind::Number:
        return t.number.Text();
      case Token::Kind::Field:
      case Token::Kind::Root: {
        std::string s = t.kind == Token::Kind::Root ? "$" : "";
        for (const auto& f : t.fields) {
          s += "." + f;
        }
        return "<" + s + ">";
      }
    }
    return "token";
  }

  std::string_view text_;
  const std::function<bool(std::string_view)>& isFunc_;
  std::vector<std::string> names_;  // the template being parsed, innermost last
  std::vector<Tree> trees_;         // {{define}}d templates
  // Offset of the first byte not yet lexed; while an action waits in pending_ this is already past
  // it.
  size_t cursor_ = 0;
  std::optional<Item> pending_;
  bool trimNext_ = false;
  int depth_ = 0;
  int nesting_ = 0;  // open lists and parentheses, bounded to keep recursion shallow
  size_t lineOffset_ = 0;
  int line_ = 1;
};

}  // namespace

// Lexes and parses in one pass. The first tree is the template called name, followed by defines
// and blocks in the order they were closed. The first error ends the parse and no trees are
// returned. isFunc is asked during the parse, so it must know each function by then.
base::Result<std::vector<Tree>> ParseTemplate(const std::string& name, std::string_view text,
                                              const std::function<bool(std::string_view)>& isFunc) {
  Parser parser(name, text, isFunc);
  return parser.Run();
}

}  // namespace web::detail
