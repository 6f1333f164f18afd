#include "web/mime.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include "base/text.hpp"
#include "web/path.hpp"

namespace web {
namespace {

// The media-type reader's own words, in one place.
constexpr const char* kNoMediaType = "mime: no media type";
constexpr const char* kInvalidParameter = "mime: invalid media parameter";
constexpr const char* kDuplicateParameter = "mime: duplicate parameter name";

bool isTSpecial(char c) {
  return std::strchr("()<>@,;:\\\"/[]?=", c) != nullptr && c != '\0';
}

bool isTokenChar(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u > 0x20 && u < 0x7f && !isTSpecial(c);
}

constexpr std::string_view kSpaces = " \t\r\n";

std::string_view trimLeft(std::string_view s) {
  return base::TrimStart(s, kSpaces);
}

std::string_view trim(std::string_view s) {
  return base::Trim(s, kSpaces);
}

// Splits a leading token off `s`.
std::string_view consumeToken(std::string_view& s) {
  size_t n = 0;
  while (n < s.size() && isTokenChar(s[n])) {
    ++n;
  }
  const std::string_view token = s.substr(0, n);
  s.remove_prefix(n);
  return token;
}

// A token or a quoted string; false when neither is there.
bool consumeValue(std::string_view& s, std::string& value) {
  value.clear();
  if (s.empty()) {
    return false;
  }
  if (s[0] != '"') {
    const std::string_view token = consumeToken(s);
    value = token;
    return !token.empty();
  }
  for (size_t i = 1; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '"') {
      s.remove_prefix(i + 1);
      return true;
    }
    // Browsers sending a full Windows path leave its backslashes unescaped,
    // so only an escape of a special character counts as an escape.
    if (c == '\\' && i + 1 < s.size() && isTSpecial(s[i + 1])) {
      value.push_back(s[i + 1]);
      ++i;
      continue;
    }
    if (c == '\r' || c == '\n') {
      return false;
    }
    value.push_back(c);
  }
  return false;
}

bool validMediaType(std::string_view type) {
  std::string_view rest = type;
  if (consumeToken(rest).empty()) {
    return false;
  }
  if (rest.empty()) {
    return true;
  }
  if (rest[0] != '/') {
    return false;
  }
  rest.remove_prefix(1);
  return !consumeToken(rest).empty() && rest.empty();
}

// Decodes an extended value charset'language'percent-encoded-text.
bool decodeExtendedValue(std::string_view value, std::string& out) {
  const size_t first = value.find('\'');
  if (first == std::string_view::npos) {
    return false;
  }
  const size_t second = value.find('\'', first + 1);
  if (second == std::string_view::npos) {
    return false;
  }
  const std::string charset = base::LowerAscii(value.substr(0, first));
  if (charset != "utf-8" && charset != "us-ascii") {
    return false;
  }
  auto decoded = PathUnescape(value.substr(second + 1));
  if (!decoded) {
    return false;
  }
  out = std::move(decoded.value());
  return true;
}

}  // namespace

std::string MediaType::Param(const std::string& name) const {
  const auto it = params.find(name);
  return it == params.end() ? std::string() : it->second;
}

base::Result<MediaType> ParseMediaType(std::string_view text) {
  MediaType result;
  const size_t semi = text.find(';');
  const std::string_view type = trim(text.substr(0, semi));
  if (!validMediaType(type)) {
    return base::Error{kNoMediaType};
  }
  result.type = base::LowerAscii(type);
  std::string_view rest = semi == std::string_view::npos ? std::string_view() : text.substr(semi);
  std::map<std::string, std::string> extended;
  for (;;) {
    rest = trimLeft(rest);
    if (rest.empty()) {
      break;
    }
    if (rest[0] != ';') {
      return base::Error{kInvalidParameter};
    }
    rest.remove_prefix(1);
    rest = trimLeft(rest);
    if (rest.empty()) {
      break;  // a trailing semicolon
    }
    const std::string name = base::LowerAscii(consumeToken(rest));
    rest = trimLeft(rest);
    if (name.empty() || rest.empty() || rest[0] != '=') {
      return base::Error{kInvalidParameter};
    }
    rest.remove_prefix(1);
    rest = trimLeft(rest);
    std::string value;
    if (!consumeValue(rest, value)) {
      return base::Error{kInvalidParameter};
    }
    auto& target = name.size() > 1 && name.back() == '*' ? extended : result.params;
    const std::string key = &target == &extended ? name.substr(0, name.size() - 1) : name;
    if (!target.emplace(key, std::move(value)).second) {
      return base::Error{kDuplicateParameter};
    }
  }
  for (const auto& [name, raw] : extended) {
    std::string decoded;
    if (decodeExtendedValue(raw, decoded)) {
      result.params[name] = std::move(decoded);
    }
  }
  return result;
}

std::string TypeByExtension(std::string_view extension) {
  struct Entry {
    std::string_view ext;
    std::string_view type;
  };
  static constexpr Entry kTypes[] = {
      {".apng", "image/apng"},
      {".avif", "image/avif"},
      {".bmp", "image/bmp"},
      {".css", "text/css; charset=utf-8"},
      {".csv", "text/csv; charset=utf-8"},
      {".gif", "image/gif"},
      {".gz", "application/gzip"},
      {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".ico", "image/x-icon"},
      {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".md", "text/markdown; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".mov", "video/quicktime"},
      {".mp3", "audio/mpeg"},
      {".mp4", "video/mp4"},
      {".oga", "audio/ogg"},
      {".ogg", "audio/ogg"},
      {".ogv", "video/ogg"},
      {".otf", "font/otf"},
      {".pdf", "application/pdf"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".tar", "application/x-tar"},
      {".tif", "image/tiff"},
      {".tiff", "image/tiff"},
      {".ttf", "font/ttf"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
      {".wav", "audio/wav"},
      {".webm", "video/webm"},
      {".webmanifest", "application/manifest+json"},
      {".webp", "image/webp"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".xml", "text/xml; charset=utf-8"},
      {".yaml", "text/yaml; charset=utf-8"},
      {".yml", "text/yaml; charset=utf-8"},
      {".zip", "application/zip"},
  };
  const std::string key = base::LowerAscii(extension);
  for (const auto& entry : kTypes) {
    if (entry.ext == key) {
      return std::string(entry.type);
    }
  }
  return {};
}

namespace {

bool isSniffSpace(unsigned char c) {
  return c == '\t' || c == '\n' || c == '\x0c' || c == '\r' || c == ' ';
}

// "<TAG" matched without regard to case, then a space or ">".
bool matchHtml(std::string_view data, std::string_view pattern) {
  if (data.size() < pattern.size() + 1) {
    return false;
  }
  for (size_t i = 0; i < pattern.size(); ++i) {
    char b = data[i];
    if (pattern[i] >= 'A' && pattern[i] <= 'Z') {
      b = static_cast<char>(b & 0xDF);
    }
    if (b != pattern[i]) {
      return false;
    }
  }
  const char next = data[pattern.size()];
  return next == ' ' || next == '>';
}

bool matchMasked(std::string_view data, std::string_view pattern, std::string_view mask) {
  if (data.size() < pattern.size()) {
    return false;
  }
  for (size_t i = 0; i < pattern.size(); ++i) {
    if ((data[i] & mask[i]) != pattern[i]) {
      return false;
    }
  }
  return true;
}

bool isMp4(std::string_view data) {
  if (data.size() < 12) {
    return false;
  }
  const auto byte = [&](size_t i) {
    return static_cast<uint32_t>(static_cast<unsigned char>(data[i]));
  };
  const uint32_t boxSize = byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3);
  if (data.size() < boxSize || boxSize % 4 != 0 || data.substr(4, 4) != "ftyp") {
    return false;
  }
  for (size_t at = 8; at + 3 <= boxSize; at += 4) {
    if (at == 12) {
      continue;  // the version of the major brand
    }
    if (data.substr(at, 3) == "mp4") {
      return true;
    }
  }
  return false;
}

bool isText(std::string_view data) {
  for (const char ch : data) {
    const auto b = static_cast<unsigned char>(ch);
    if (b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F)) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::string DetectContentType(std::string_view data) {
  using namespace std::string_view_literals;
  data = data.substr(0, 512);
  size_t firstNonSpace = 0;
  while (firstNonSpace < data.size() &&
         isSniffSpace(static_cast<unsigned char>(data[firstNonSpace]))) {
    ++firstNonSpace;
  }
  const std::string_view text = data.substr(firstNonSpace);

  static constexpr std::string_view kHtml[] = {
      "<!DOCTYPE HTML", "<HTML", "<HEAD",  "<SCRIPT", "<IFRAME", "<H1",   "<DIV", "<FONT",
      "<TABLE",         "<A",    "<STYLE", "<TITLE",  "<B",      "<BODY", "<BR",  "<P",
      "<!--",
  };
  for (const auto pattern : kHtml) {
    if (matchHtml(text, pattern)) {
      return "text/html; charset=utf-8";
    }
  }
  if (text.starts_with("<?xml")) {
    return "text/xml; charset=utf-8";
  }

  struct Signature {
    std::string_view pattern;
    std::string_view mask;  // empty: exact prefix
    std::string_view type;
  };
  static constexpr Signature kSignatures[] = {
      {"%PDF-", "", "application/pdf"},
      {"%!PS-Adobe-", "", "application/postscript"},
      {"\xFE\xFF\x00\x00"sv, "\xFF\xFF\x00\x00"sv, "text/plain; charset=utf-16be"},
      {"\xFF\xFE\x00\x00"sv, "\xFF\xFF\x00\x00"sv, "text/plain; charset=utf-16le"},
      {"\xEF\xBB\xBF\x00"sv, "\xFF\xFF\xFF\x00"sv, "text/plain; charset=utf-8"},
      {"\x00\x00\x01\x00"sv, "", "image/x-icon"},
      {"\x00\x00\x02\x00"sv, "", "image/x-icon"},
      {"BM", "", "image/bmp"},
      {"GIF87a", "", "image/gif"},
      {"GIF89a", "", "image/gif"},
      {"RIFF\x00\x00\x00\x00WEBPVP"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv,
       "image/webp"},
      {"\x89PNG\x0D\x0A\x1A\x0A"sv, "", "image/png"},
      {"\xFF\xD8\xFF"sv, "", "image/jpeg"},
      {"FORM\x00\x00\x00\x00"
       "AIFF"sv,
       "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "audio/aiff"},
      {"ID3", "", "audio/mpeg"},
      {"OggS\x00"sv, "", "application/ogg"},
      {"MThd\x00\x00\x00\x06"sv, "", "audio/midi"},
      {"RIFF\x00\x00\x00\x00"
       "AVI "sv,
       "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "video/avi"},
      {"RIFF\x00\x00\x00\x00WAVE"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
       "audio/wave"},
  };
  for (const auto& sig : kSignatures) {
    const bool hit =
        sig.mask.empty() ? data.starts_with(sig.pattern) : matchMasked(data, sig.pattern, sig.mask);
    if (hit) {
      return std::string(sig.type);
    }
  }
  if (isMp4(data)) {
    return "video/mp4";
  }
  static constexpr Signature kLater[] = {
      {"\x1A\x45\xDF\xA3"sv, "", "video/webm"},
      {"\x00\x01\x00\x00"sv, "", "font/ttf"},
      {"OTTO", "", "font/otf"},
      {"ttcf", "", "font/collection"},
      {"wOFF", "", "font/woff"},
      {"wOF2", "", "font/woff2"},
      {"\x1F\x8B\x08"sv, "", "application/x-gzip"},
      {"PK\x03\x04"sv, "", "application/zip"},
      {"Rar!\x1A\x07\x00"sv, "", "application/x-rar-compressed"},
      {"Rar!\x1A\x07\x01\x00"sv, "", "application/x-rar-compressed"},
      {"\x00\x61\x73\x6D"sv, "", "application/wasm"},
  };
  for (const auto& sig : kLater) {
    if (data.starts_with(sig.pattern)) {
      return std::string(sig.type);
    }
  }
  // An embedded OpenType font: 34 bytes of anything, then "LP".
  if (data.size() >= 36 && data.substr(34, 2) == "LP") {
    return "application/vnd.ms-fontobject";
  }
  if (isText(text)) {
    return "text/plain; charset=utf-8";
  }
  return "application/octet-stream";
}

}  // namespace web
