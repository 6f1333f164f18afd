#include "json/parse.hpp"

#include <optional>
#include <vector>

#include "base/text.hpp"
#include "base/utf8.hpp"

namespace json {
namespace {

using Code = ParseError::Code;

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}
bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// 'x' for a printable character, its code otherwise, for error messages.
std::string describe(char c) {
  const auto b = static_cast<unsigned char>(c);
  if (b >= 0x20 && b < 0x7F) {
    return std::string("'") + c + "'";
  }
  static constexpr char kHex[] = "0123456789abcdef";
  return std::string("byte 0x") + kHex[b >> 4] + kHex[b & 0xF];
}

// A recursive-descent grammar turned into a loop over an explicit stack of
// open containers, so that nesting never grows the call stack.
class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  ParseResult<Value> Run(bool whole, size_t* consumed) {
    skipSpace();
    if (!whole && atEnd()) {
      return ParseError{Code::NoValue, pos_, "no JSON value in the text"};
    }
    Value root;
    if (!parseValue(root)) {
      return std::move(*error_);
    }
    if (consumed != nullptr) {
      *consumed = pos_;
    }
    if (whole) {
      skipSpace();
      if (!atEnd()) {
        fail(Code::Syntax, "invalid character " + describe(s_[pos_]) + " after top-level value");
        return std::move(*error_);
      }
    }
    return root;
  }

 private:
  bool atEnd() const { return pos_ >= s_.size(); }

  void skipSpace() {
    while (!atEnd() && isSpace(s_[pos_])) {
      ++pos_;
    }
  }

  bool fail(Code code, std::string message) {
    if (!error_) {
      error_ = ParseError{code, pos_, std::move(message)};
    }
    return false;
  }

  bool failEnd() { return fail(Code::Syntax, "unexpected end of JSON input"); }

  bool failAt(const char* context) {
    if (atEnd()) {
      return failEnd();
    }
    return fail(Code::Syntax, "invalid character " + describe(s_[pos_]) + " " + context);
  }

  // Expects `c` after optional whitespace.
  bool expect(char c, const char* context) {
    skipSpace();
    if (atEnd() || s_[pos_] != c) {
      return failAt(context);
    }
    ++pos_;
    return true;
  }

  // Reads `"key" :` and adds a member for it; returns its value slot.
  Value* openMember(Value& object) {
    skipSpace();
    std::string key;
    if (atEnd() || s_[pos_] != '"') {
      failAt("looking for beginning of object key string");
      return nullptr;
    }
    if (!parseString(key) || !expect(':', "after object key")) {
      return nullptr;
    }
    return &object.Add(std::move(key), Value());
  }

  bool parseValue(Value& root) {
    // Pointers into the tree stay valid: a container only grows while it is
    // the innermost open one, and its own slot in its parent is untouched
    // until it is closed.
    std::vector<Value*> open;
    Value* slot = &root;
    for (;;) {
      skipSpace();
      if (atEnd()) {
        return failEnd();
      }
      bool complete = true;  // false when a non-empty container was opened
      const char c = s_[pos_];
      if (c == '{' || c == '[') {
        if (open.size() >= kMaxDepth) {
          return fail(Code::TooDeep, "exceeded max depth");
        }
        ++pos_;
        const bool object = c == '{';
        *slot = object ? Value::Object() : Value::Array();
        skipSpace();
        if (!atEnd() && s_[pos_] == (object ? '}' : ']')) {
          ++pos_;
        } else {
          open.push_back(slot);
          slot = object ? openMember(*slot) : &slot->Add(Value());
          if (slot == nullptr) {
            return false;
          }
          complete = false;
        }
      } else if (!parseScalar(*slot)) {
        return false;
      }
      if (complete) {
        // Close every container that ends here, then move to the next slot.
        slot = nullptr;
        while (!open.empty() && slot == nullptr) {
          Value& top = *open.back();
          const bool object = top.kind() == Kind::Object;
          skipSpace();
          if (atEnd()) {
            return failEnd();
          }
          const char d = s_[pos_];
          if (d == ',') {
            ++pos_;
            slot = object ? openMember(top) : &top.Add(Value());
            if (slot == nullptr) {
              return false;
            }
          } else if (d == (object ? '}' : ']')) {
            ++pos_;
            open.pop_back();
          } else {
            return failAt(object ? "after object key:value pair" : "after array element");
          }
        }
        if (slot == nullptr) {
          return true;
        }
      }
    }
  }

  bool parseScalar(Value& out) {
    const char c = s_[pos_];
    if (c == '"') {
      std::string text;
      if (!parseString(text)) {
        return false;
      }
      out = Value::String(std::move(text));
      return true;
    }
    if (c == '-' || isDigit(c)) {
      const size_t start = pos_;
      if (!parseNumber()) {
        return false;
      }
      out = Value::Number(std::string(s_.substr(start, pos_ - start)));
      return true;
    }
    if (c == 't') {
      return parseLiteral("true") && (out = Value::Bool(true), true);
    }
    if (c == 'f') {
      return parseLiteral("false") && (out = Value::Bool(false), true);
    }
    if (c == 'n') {
      return parseLiteral("null") && (out = Value(), true);
    }
    return failAt("looking for beginning of value");
  }

  bool parseLiteral(std::string_view word) {
    for (const char expected : word) {
      if (atEnd()) {
        return failEnd();
      }
      if (s_[pos_] != expected) {
        return failAt(word == "null"   ? "in literal null"
                      : word == "true" ? "in literal true"
                                       : "in literal false");
      }
      ++pos_;
    }
    return true;
  }

  bool digits() {
    if (atEnd()) {
      return failEnd();
    }
    if (!isDigit(s_[pos_])) {
      return failAt("in numeric literal");
    }
    while (!atEnd() && isDigit(s_[pos_])) {
      ++pos_;
    }
    return true;
  }

  // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
  bool parseNumber() {
    if (s_[pos_] == '-') {
      ++pos_;
    }
    if (!atEnd() && s_[pos_] == '0') {
      ++pos_;
    } else if (!digits()) {
      return false;
    }
    if (!atEnd() && s_[pos_] == '.') {
      ++pos_;
      if (!digits()) {
        return false;
      }
    }
    if (!atEnd() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      ++pos_;
      if (!atEnd() && (s_[pos_] == '+' || s_[pos_] == '-')) {
        ++pos_;
      }
      if (!digits()) {
        return false;
      }
    }
    return true;
  }

  // Four hex digits at pos_ (after "\u"); -1 when they are not there.
  int hex4(size_t at) const {
    if (at + 4 > s_.size()) {
      return -1;
    }
    int v = 0;
    for (size_t i = 0; i < 4; ++i) {
      const int h = base::HexDigitValue(s_[at + i]);
      if (h < 0) {
        return -1;
      }
      v = v * 16 + h;
    }
    return v;
  }

  bool parseUnicodeEscape(std::string& out) {
    // pos_ is at the 'u'.
    ++pos_;
    for (int i = 0; i < 4; ++i) {
      if (atEnd()) {
        return failEnd();
      }
      if (base::HexDigitValue(s_[pos_]) < 0) {
        return failAt("in \\u hexadecimal character escape");
      }
      ++pos_;
    }
    auto cp = static_cast<uint32_t>(hex4(pos_ - 4));
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      // A high surrogate counts only when a low one follows at once.
      const int low = s_.substr(pos_, 2) == "\\u" ? hex4(pos_ + 2) : -1;
      if (low >= 0xDC00 && low <= 0xDFFF) {
        cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<uint32_t>(low) - 0xDC00);
        pos_ += 6;
      } else {
        cp = 0xFFFD;
      }
    } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
      cp = 0xFFFD;
    }
    base::utf8::AppendCodePoint(out, cp);
    return true;
  }

  bool parseEscape(std::string& out) {
    // pos_ is at the backslash.
    ++pos_;
    if (atEnd()) {
      return failEnd();
    }
    char decoded = 0;
    switch (s_[pos_]) {
      case '"':
        decoded = '"';
        break;
      case '\\':
        decoded = '\\';
        break;
      case '/':
        decoded = '/';
        break;
      case 'b':
        decoded = '\b';
        break;
      case 'f':
        decoded = '\f';
        break;
      case 'n':
        decoded = '\n';
        break;
      case 'r':
        decoded = '\r';
        break;
      case 't':
        decoded = '\t';
        break;
      case 'u':
        return parseUnicodeEscape(out);
      default:
        return failAt("in string escape code");
    }
    out.push_back(decoded);
    ++pos_;
    return true;
  }

  bool parseString(std::string& out) {
    // pos_ is at the opening quote.
    ++pos_;
    const auto* bytes = reinterpret_cast<const unsigned char*>(s_.data());
    for (;;) {
      // Copy the run of bytes that need no attention in one go.
      const size_t runStart = pos_;
      while (!atEnd() && bytes[pos_] >= 0x20 && bytes[pos_] < 0x80 && bytes[pos_] != '"' &&
             bytes[pos_] != '\\') {
        ++pos_;
      }
      out.append(s_.data() + runStart, pos_ - runStart);
      if (atEnd()) {
        return failEnd();
      }
      const unsigned char c = bytes[pos_];
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c == '\\') {
        if (!parseEscape(out)) {
          return false;
        }
      } else if (c < 0x20) {
        return failAt("in string literal");
      } else {
        const size_t n = base::utf8::SequenceLength(bytes + pos_, s_.size() - pos_);
        if (n == 0) {
          out += base::utf8::kReplacement;
          ++pos_;
        } else {
          out.append(s_.data() + pos_, n);
          pos_ += n;
        }
      }
    }
  }

  std::string_view s_;
  size_t pos_ = 0;
  std::optional<ParseError> error_;
};

}  // namespace

ParseResult<Value> Parse(std::string_view document) {
  return Parser(document).Run(true, nullptr);
}

ParseResult<Value> ParseFirst(std::string_view text, size_t* consumed) {
  return Parser(text).Run(false, consumed);
}

}  // namespace json
