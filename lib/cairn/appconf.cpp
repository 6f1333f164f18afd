#include "cairn/appconf.hpp"

#include <fstream>
#include <sstream>

#include "base/text.hpp"

namespace cairn {
namespace {

std::string_view trim(std::string_view s) {
  return base::Trim(s, " \t\r\f\v");
}

base::Error lineError(int line, std::string_view what) {
  return base::Error{"line " + std::to_string(line) + ": " + std::string(what)};
}

// A value in double quotes loses them; backslash escapes \" and \\ inside.
base::Result<std::string> unquote(std::string_view value, int line) {
  if (value.empty() || value.front() != '"') {
    return std::string(value);
  }
  std::string out;
  for (size_t i = 1; i < value.size(); ++i) {
    const char c = value[i];
    if (c == '\\' && i + 1 < value.size() && (value[i + 1] == '"' || value[i + 1] == '\\')) {
      out += value[++i];
    } else if (c == '"') {
      if (!trim(value.substr(i + 1)).empty()) {
        return lineError(line, "text after the closing quote");
      }
      return out;
    } else {
      out += c;
    }
  }
  return lineError(line, "unterminated quoted value");
}

}  // namespace

std::optional<std::string> AppConf::Get(std::string_view key) const {
  auto it = entries_.find(base::LowerAscii(key));
  if (it == entries_.end()) {
    return std::nullopt;
  }
  return it->second.value;
}

std::optional<std::string> AppConf::GetIn(std::string_view section, std::string_view key) const {
  if (!section.empty()) {
    std::string full(section);
    full += "::";
    full += key;
    if (auto v = Get(full)) {
      return v;
    }
  }
  return Get(key);
}

int AppConf::LineOf(std::string_view key) const {
  auto it = entries_.find(base::LowerAscii(key));
  return it == entries_.end() ? 0 : it->second.line;
}

void AppConf::Set(std::string_view key, std::string value, int line) {
  entries_[base::LowerAscii(key)] = Entry{std::move(value), line};
}

base::Result<AppConf> ParseAppConf(std::string_view text) {
  if (text.size() > kMaxAppConfBytes) {
    return base::Error{"file larger than " + std::to_string(kMaxAppConfBytes) + " bytes"};
  }
  if (text.substr(0, 3) == "\xEF\xBB\xBF") {  // a byte-order mark some editors write
    text.remove_prefix(3);
  }
  AppConf conf;
  std::string section;
  int line = 0;
  while (!text.empty()) {
    ++line;
    const size_t end = text.find('\n');
    std::string_view raw = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (raw.find('\0') != std::string_view::npos) {
      return lineError(line, "NUL byte");
    }
    const std::string_view s = trim(raw);
    if (s.empty() || s.front() == '#' || s.front() == ';') {
      continue;
    }
    if (s.front() == '[') {
      if (s.back() != ']' || trim(s.substr(1, s.size() - 2)).empty()) {
        return lineError(line, "malformed section header \"" + std::string(s) + "\"");
      }
      section = base::LowerAscii(trim(s.substr(1, s.size() - 2)));
      if (section == "default") {  // [default] is the top level again
        section.clear();
      }
      continue;
    }
    const size_t eq = s.find('=');
    if (eq == std::string_view::npos) {
      return lineError(line, "expected key = value, got \"" + std::string(s) + "\"");
    }
    const std::string_view key = trim(s.substr(0, eq));
    if (key.empty()) {
      return lineError(line, "missing key before '='");
    }
    auto value = unquote(trim(s.substr(eq + 1)), line);
    if (!value) {
      return value.error();
    }
    conf.Set(section.empty() ? std::string(key) : section + "::" + std::string(key),
             std::move(*value), line);
  }
  return conf;
}

base::Result<AppConf> ReadAppConf(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return base::Error{"open " + path + ": cannot read the file"};
  }
  std::string text;
  char chunk[8192];
  while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
    text.append(chunk, static_cast<size_t>(in.gcount()));
    if (text.size() > kMaxAppConfBytes) {
      return base::Error{path + ": file larger than " + std::to_string(kMaxAppConfBytes) +
                         " bytes"};
    }
  }
  if (in.bad()) {
    return base::Error{"read " + path + ": I/O error"};
  }
  auto conf = ParseAppConf(text);
  if (!conf) {
    return base::Error{path + ": " + conf.error().message};
  }
  return conf;
}

}  // namespace cairn
