#include "web/path.hpp"

#include "base/text.hpp"

namespace web {
namespace {

base::Result<std::string> unescape(std::string_view text, bool plusIsSpace) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%') {
      if (i + 2 >= text.size() || base::HexDigitValue(text[i + 1]) < 0 ||
          base::HexDigitValue(text[i + 2]) < 0) {
        const std::string_view bad = text.substr(i, 3);
        return base::Error{"invalid URL escape \"" + std::string(bad) + "\""};
      }
      out.push_back(static_cast<char>(base::HexDigitValue(text[i + 1]) * 16 +
                                      base::HexDigitValue(text[i + 2])));
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

bool isUnreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

enum class EscapeMode { Query, Segment, Path };

bool keeps(unsigned char c, EscapeMode mode) {
  if (isUnreserved(c)) {
    return true;
  }
  switch (c) {
    case '$':
    case '&':
    case '+':
    case ':':
    case '=':
    case '@':
      return mode != EscapeMode::Query;
    case '/':
    case ';':
    case ',':
      return mode == EscapeMode::Path;
    default:
      return false;
  }
}

std::string escape(std::string_view text, EscapeMode mode) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (keeps(c, mode)) {
      out.push_back(ch);
    } else if (c == ' ' && mode == EscapeMode::Query) {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

}  // namespace

std::string Clean(std::string_view path) {
  if (path.empty()) {
    return ".";
  }
  const bool rooted = path[0] == '/';
  const size_t n = path.size();
  std::string out;
  out.reserve(n);
  size_t r = 0;
  size_t dotdot = 0;  // out[:dotdot] may not be backtracked over
  if (rooted) {
    out.push_back('/');
    r = 1;
    dotdot = 1;
  }
  while (r < n) {
    if (path[r] == '/' || (path[r] == '.' && (r + 1 == n || path[r + 1] == '/'))) {
      ++r;  // an empty or a "." element
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      r += 2;
      if (out.size() > dotdot) {
        out.pop_back();
        while (out.size() > dotdot && out.back() != '/') {
          out.pop_back();
        }
        if (out.size() > dotdot && out.back() == '/') {
          out.pop_back();
        }
      } else if (!rooted) {
        if (!out.empty()) {
          out.push_back('/');
        }
        out += "..";
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) {
        out.push_back('/');
      }
      for (; r < n && path[r] != '/'; ++r) {
        out.push_back(path[r]);
      }
    }
  }
  if (out.empty()) {
    return ".";
  }
  return out;
}

std::string CleanPath(std::string_view path) {
  if (path.empty()) {
    return "/";
  }
  std::string cleaned = path[0] == '/' ? Clean(path) : Clean("/" + std::string(path));
  if (path.back() == '/' && cleaned != "/") {
    cleaned.push_back('/');
  }
  return cleaned;
}

base::Result<std::string> PathUnescape(std::string_view text) {
  return unescape(text, false);
}

base::Result<std::string> QueryUnescape(std::string_view text) {
  return unescape(text, true);
}

std::string QueryEscape(std::string_view text) {
  return escape(text, EscapeMode::Query);
}

std::string PathEscape(std::string_view text) {
  return escape(text, EscapeMode::Segment);
}

std::string EscapePath(std::string_view path) {
  return escape(path, EscapeMode::Path);
}

base::Result<std::filesystem::path> ResolveUnder(const std::filesystem::path& root,
                                                 std::string_view urlPath) {
  if (urlPath.find('\0') != std::string_view::npos) {
    return base::Error{"invalid character in file path"};
  }
  const std::string cleaned = Clean("/" + std::string(urlPath));
  if (cleaned == "/") {
    return root;
  }
  return root / cleaned.substr(1);
}

}  // namespace web
