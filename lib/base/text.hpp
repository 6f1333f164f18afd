#pragma once
// Small text helpers for protocol tokens: ASCII letters compared without
// regard to case (header names, media types, tag names, keys), hex digits,
// and trimming.
#include <string>
#include <string_view>

namespace base {

constexpr char ToLowerAscii(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// A copy of `text` with its ASCII letters in lower case.
inline std::string LowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    c = ToLowerAscii(c);
  }
  return out;
}

constexpr bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (size_t i = 0; i < a.size(); ++i) {
    if (ToLowerAscii(a[i]) != ToLowerAscii(b[i])) {
      return false;
    }
  }
  return true;
}

// The value of one hexadecimal digit, or -1 when c is not one.
constexpr int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

// The spaces and tabs that HTTP allows around field values and list
// elements (OWS).
inline constexpr std::string_view kSpaceAndTab = " \t";
// Every ASCII white-space character (what ends a message of libpq's).
inline constexpr std::string_view kWhiteSpace = " \t\n\r\f\v";

// `s` without the characters of `set` at its start.
constexpr std::string_view TrimStart(std::string_view s, std::string_view set) {
  const size_t first = s.find_first_not_of(set);
  s.remove_prefix(first == std::string_view::npos ? s.size() : first);
  return s;
}

// `s` without the characters of `set` at its end.
constexpr std::string_view TrimEnd(std::string_view s, std::string_view set) {
  const size_t last = s.find_last_not_of(set);
  s.remove_suffix(last == std::string_view::npos ? s.size() : s.size() - last - 1);
  return s;
}

// `s` without the characters of `set` at either end.
constexpr std::string_view Trim(std::string_view s, std::string_view set) {
  return TrimEnd(TrimStart(s, set), set);
}

}  // namespace base
