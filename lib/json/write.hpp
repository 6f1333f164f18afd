#pragma once
// JSON writing with this system's escaping, compact or indented.
//
// Strings: " \ and line feed, carriage return, tab as \" \\ \n \r \t; every
// other byte below 0x20 and the characters < > & as \u00xx (lowercase hex);
// U+2028 and U+2029 as \u2028 and \u2029; each byte that is not part of valid
// UTF-8 as \ufffd; everything else, non-ASCII included, as raw UTF-8.
//
// Indented layout: every member or element on a line of its own that starts
// with `prefix` and one `indent` per level of nesting, a space after each
// colon, the closing bracket on a line with `prefix` and one `indent` less,
// empty containers as {} and [], no line feed at the end.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.hpp"

namespace json {

struct Layout {
  bool indented = false;
  std::string prefix;
  std::string indent;

  static Layout Compact() { return {}; }
  static Layout Indented(std::string prefix, std::string indent) {
    return {true, std::move(prefix), std::move(indent)};
  }
};

// Appends `text` as a quoted, escaped JSON string.
void AppendQuoted(std::string& out, std::string_view text);
std::string Quote(std::string_view text);

// Builds one JSON text token by token. Inside an object, Key() comes before
// each value. The caller keeps the calls balanced; the writer does not check.
class Writer {
 public:
  // Starts with room for a small document (a record), so that one is
  // written without growing the text step by step.
  explicit Writer(Layout layout = Layout::Compact()) : layout_(std::move(layout)) {
    out_.reserve(kFirstRoom);
  }

  Writer& BeginObject();
  Writer& EndObject();
  Writer& BeginArray();
  Writer& EndArray();
  Writer& Key(std::string_view key);

  Writer& String(std::string_view text);
  Writer& Int(int64_t n);
  Writer& Uint(uint64_t n);
  Writer& Bool(bool b);
  Writer& Null();
  // A number already in JSON form (such as a parsed Value's text), as is.
  Writer& Number(std::string_view text);
  // A whole value tree.
  Writer& Write(const Value& value);

  const std::string& text() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  struct Frame {
    bool object;
    size_t count;
  };
  void beforeElement();
  void beforeValue();
  void lineBreak(size_t depth);
  Writer& open(char bracket, bool object);
  Writer& close(char bracket);

  static constexpr size_t kFirstRoom = 256;
  Layout layout_;
  std::string out_;
  std::vector<Frame> stack_;
  bool afterKey_ = false;
};

// A value tree as one JSON text.
std::string Write(const Value& value, const Layout& layout = Layout::Compact());

}  // namespace json
