#include "json/write.hpp"

#include <charconv>

#include "base/utf8.hpp"

namespace json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// True for the ASCII bytes that are copied as they are.
bool plain(unsigned char c) {
  return c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
}

void appendEscapedByte(std::string& out, unsigned char c) {
  switch (c) {
    case '"':
      out += "\\\"";
      return;
    case '\\':
      out += "\\\\";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    default:
      break;
  }
  out += "\\u00";
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 0xF]);
}

template <class N>
void appendNumber(std::string& out, N n) {
  char buffer[24];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, n);
  out.append(buffer, result.ptr);
}

}  // namespace

void AppendQuoted(std::string& out, std::string_view text) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const size_t size = text.size();
  out.reserve(out.size() + size + 2);
  out.push_back('"');
  size_t i = 0;
  while (i < size) {
    const size_t runStart = i;
    while (i < size && plain(bytes[i])) {
      ++i;
    }
    out.append(text.data() + runStart, i - runStart);
    if (i == size) {
      break;
    }
    const unsigned char c = bytes[i];
    if (c < 0x80) {
      appendEscapedByte(out, c);
      ++i;
      continue;
    }
    const size_t n = base::utf8::SequenceLength(bytes + i, size - i);
    if (n == 0) {
      out += "\\ufffd";
      ++i;
    } else if (n == 3 && c == 0xE2 && bytes[i + 1] == 0x80 &&
               (bytes[i + 2] == 0xA8 || bytes[i + 2] == 0xA9)) {
      out += bytes[i + 2] == 0xA8 ? "\\u2028" : "\\u2029";
      i += 3;
    } else {
      out.append(text.data() + i, n);
      i += n;
    }
  }
  out.push_back('"');
}

std::string Quote(std::string_view text) {
  std::string out;
  AppendQuoted(out, text);
  return out;
}

void Writer::lineBreak(size_t depth) {
  out_.push_back('\n');
  out_ += layout_.prefix;
  for (size_t i = 0; i < depth; ++i) {
    out_ += layout_.indent;
  }
}

// Separator and line break before an array element or an object member.
void Writer::beforeElement() {
  if (stack_.empty()) {
    return;
  }
  Frame& frame = stack_.back();
  if (frame.count++ > 0) {
    out_.push_back(',');
  }
  if (layout_.indented) {
    lineBreak(stack_.size());
  }
}

void Writer::beforeValue() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  beforeElement();
}

Writer& Writer::open(char bracket, bool object) {
  beforeValue();
  out_.push_back(bracket);
  stack_.push_back(Frame{object, 0});
  return *this;
}

Writer& Writer::close(char bracket) {
  const bool hadElements = !stack_.empty() && stack_.back().count > 0;
  if (!stack_.empty()) {
    stack_.pop_back();
  }
  if (layout_.indented && hadElements) {
    lineBreak(stack_.size());
  }
  out_.push_back(bracket);
  return *this;
}

Writer& Writer::BeginObject() {
  return open('{', true);
}
Writer& Writer::EndObject() {
  return close('}');
}
Writer& Writer::BeginArray() {
  return open('[', false);
}
Writer& Writer::EndArray() {
  return close(']');
}

Writer& Writer::Key(std::string_view key) {
  beforeElement();
  AppendQuoted(out_, key);
  out_.push_back(':');
  if (layout_.indented) {
    out_.push_back(' ');
  }
  afterKey_ = true;
  return *this;
}

Writer& Writer::String(std::string_view text) {
  beforeValue();
  AppendQuoted(out_, text);
  return *this;
}

Writer& Writer::Int(int64_t n) {
  beforeValue();
  appendNumber(out_, n);
  return *this;
}

Writer& Writer::Uint(uint64_t n) {
  beforeValue();
  appendNumber(out_, n);
  return *this;
}

Writer& Writer::Bool(bool b) {
  beforeValue();
  out_ += b ? "true" : "false";
  return *this;
}

Writer& Writer::Null() {
  beforeValue();
  out_ += "null";
  return *this;
}

Writer& Writer::Number(std::string_view text) {
  beforeValue();
  out_ += text;
  return *this;
}

Writer& Writer::Write(const Value& value) {
  switch (value.kind()) {
    case Kind::Null:
      return Null();
    case Kind::Bool:
      return Bool(value.boolean());
    case Kind::Number:
      return Number(value.text());
    case Kind::String:
      return String(value.text());
    case Kind::Array:
      BeginArray();
      for (const Value& item : value.items()) {
        Write(item);
      }
      return EndArray();
    case Kind::Object:
      BeginObject();
      for (const Member& member : value.members()) {
        Key(member.key);
        Write(member.value);
      }
      return EndObject();
  }
  return *this;
}

std::string Write(const Value& value, const Layout& layout) {
  Writer writer(layout);
  writer.Write(value);
  return writer.Take();
}

}  // namespace json
