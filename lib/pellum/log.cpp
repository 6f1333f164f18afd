#include "pellum/log.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>

#include "base/console.hpp"
#include "base/elapsed.hpp"
#include "base/log_text.hpp"
#include "base/utf8.hpp"

namespace pellum {
namespace {

constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kBoldBlack = "\x1b[30;1m";
constexpr std::string_view kBoldMagenta = "\x1b[35;1m";
constexpr std::string_view kBlue = "\x1b[34m";
constexpr std::string_view kBoldBlue = "\x1b[34;1m";
constexpr std::string_view kBoldGreen = "\x1b[32;1m";
constexpr std::string_view kBoldCyan = "\x1b[36;1m";
constexpr std::string_view kBoldYellow = "\x1b[33;1m";
constexpr std::string_view kBoldRed = "\x1b[31;1m";
constexpr std::string_view kGreen = "\x1b[32m";
constexpr std::string_view kYellow = "\x1b[33m";
constexpr std::string_view kRed = "\x1b[31m";

void append(std::string& out, std::string_view colour, std::string_view element, bool enabled) {
  if (enabled) {
    out += colour;
  }
  out += element;
  if (enabled) {
    out += kReset;
  }
}

std::string_view statusColour(int status) {
  if (status < 200) {
    return kBoldBlue;
  }
  if (status < 300) {
    return kBoldGreen;
  }
  if (status < 400) {
    return kBoldCyan;
  }
  if (status < 500) {
    return kBoldYellow;
  }
  return kBoldRed;
}

std::string_view elapsedColour(std::chrono::nanoseconds elapsed) {
  if (elapsed < std::chrono::milliseconds(500)) {
    return kGreen;
  }
  if (elapsed < std::chrono::seconds(5)) {
    return kYellow;
  }
  return kRed;
}

void openColour(std::string& out, std::string_view colour, bool enabled) {
  if (enabled) {
    out += colour;
  }
}

void closeColour(std::string& out, bool enabled) {
  if (enabled) {
    out += kReset;
  }
}

void appendIdElement(std::string& out, std::string_view id, bool colour) {
  openColour(out, kBoldBlack, colour);
  out += '[';
  out += id;
  out += "] ";
  closeColour(out, colour);
}

// Code points printed as escapes although they are valid: C1 controls and
// the invisible format characters that would hide what a line says.
bool unprintable(uint32_t cp) {
  return (cp >= 0x80 && cp <= 0x9F) || cp == 0xAD || (cp >= 0x200B && cp <= 0x200F) ||
         (cp >= 0x2028 && cp <= 0x202E) || (cp >= 0x2060 && cp <= 0x2064) || cp == 0xFEFF ||
         (cp >= 0xE000 && cp <= 0xF8FF) || (cp >= 0xFFF9 && cp <= 0xFFFB);
}

uint32_t decode(const unsigned char* p, size_t n) {
  if (n == 2) {
    return ((p[0] & 0x1Fu) << 6) | (p[1] & 0x3Fu);
  }
  if (n == 3) {
    return ((p[0] & 0x0Fu) << 12) | ((p[1] & 0x3Fu) << 6) | (p[2] & 0x3Fu);
  }
  return ((p[0] & 0x07u) << 18) | ((p[1] & 0x3Fu) << 12) | ((p[2] & 0x3Fu) << 6) | (p[3] & 0x3Fu);
}

}  // namespace

void AppendDecimal(std::string& out, uint64_t value, size_t minDigits) {
  char digits[24];
  size_t n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  for (; n < minDigits && n < sizeof digits; ++n) {
    digits[n] = '0';
  }
  while (n > 0) {
    out += digits[--n];
  }
}

std::string Log::stamped(size_t room) {
  std::string line;
  line.reserve(kStampBytes + room + 1);
  base::AppendLogTimeStamp(line, std::chrono::system_clock::now(), 6);
  return line;
}

void Log::Print(std::string_view message, boost::asio::io_context* loop) const {
  PrintBuilt(loop, message.size(), [message](std::string& line) { line += message; });
}

void Log::Raw(std::string_view text, boost::asio::io_context* loop) const {
  writer_.Write(loop, text);
}

bool StdoutIsCharDevice() {
  struct stat st {};
  return ::fstat(STDOUT_FILENO, &st) == 0 && S_ISCHR(st.st_mode);
}

void AppendQuoted(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t size = text.size();
  for (size_t i = 0; i < size;) {
    const unsigned char c = p[i];
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (c < 0x20 || c == 0x7F) {
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    const size_t n = base::utf8::SequenceLength(p + i, size - i);
    if (n == 0) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
      ++i;
      continue;
    }
    const uint32_t cp = decode(p + i, n);
    if (unprintable(cp)) {
      out += "\\u";
      for (int shift = 12; shift >= 0; shift -= 4) {
        out += kHex[(cp >> shift) & 0xF];
      }
    } else {
      out.append(text.substr(i, n));
    }
    i += n;
  }
  out += '"';
}

void AppendStartLine(std::string& out, std::string_view id, std::string_view method,
                     std::string_view target, std::string_view remote, bool colour) {
  appendIdElement(out, id, colour);
  out += "Started ";
  openColour(out, kBoldMagenta, colour);
  out += method;
  out += ' ';
  closeColour(out, colour);
  openColour(out, kBlue, colour);
  AppendQuoted(out, target);
  out += ' ';
  closeColour(out, colour);
  out += "from ";
  out += remote;
}

void AppendEndLine(std::string& out, std::string_view id, int status,
                   std::chrono::nanoseconds elapsed, bool colour) {
  appendIdElement(out, id, colour);
  out += "Returning ";
  openColour(out, statusColour(status), colour);
  AppendDecimal(out, static_cast<uint64_t>(status < 0 ? 0 : status), 3);
  closeColour(out, colour);
  out += " in ";
  openColour(out, elapsedColour(elapsed), colour);
  out += base::ElapsedText(elapsed);
  closeColour(out, colour);
}

std::string PanicLine(std::string_view id, std::string_view what, bool colour) {
  std::string line;
  appendIdElement(line, id, colour);
  std::string element = "panic: ";
  element += what;
  append(line, kBoldRed, element, colour);
  return line;
}

}  // namespace pellum
