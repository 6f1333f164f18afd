#include "base/log_text.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <ctime>

#include "base/utf8.hpp"

namespace base {

void AppendLogTimeStamp(std::string& out, std::chrono::system_clock::time_point when,
                        int fractionDigits) {
  using namespace std::chrono;
  const auto secs = floor<seconds>(when.time_since_epoch());
  auto fraction =
      static_cast<uint64_t>(duration_cast<microseconds>(when.time_since_epoch() - secs).count());
  const auto t = static_cast<std::time_t>(secs.count());
  // localtime_r takes a process-wide lock; one conversion per second per
  // thread is enough.
  thread_local std::time_t cachedSecond = -1;
  thread_local char cached[80] = {0};
  if (t != cachedSecond) {
    std::tm tm{};
    localtime_r(&t, &tm);
    std::snprintf(cached, sizeof cached, "%04d/%02d/%02d %02d:%02d:%02d", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    cachedSecond = t;
  }
  out += cached;
  out += '.';
  char digits[6];
  for (int i = 5; i >= 0; --i) {
    digits[i] = static_cast<char>('0' + fraction % 10);
    fraction /= 10;
  }
  out.append(digits, static_cast<size_t>(std::clamp(fractionDigits, 1, 6)));
  out += ' ';
}
namespace {

constexpr char kHex[] = "0123456789abcdef";

void appendHexByte(std::string& out, std::string_view prefix, unsigned char byte) {
  out += prefix;
  out += kHex[byte >> 4];
  out += kHex[byte & 0x0F];
}

bool isAsciiControl(unsigned char byte) {
  return byte < 0x20 || byte == 0x7F;
}

}  // namespace

void AppendEscapedForLog(std::string& out, std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t size = text.size();
  size_t i = 0;
  while (i < size) {
    const unsigned char byte = p[i];
    if (byte < 0x80) {
      if (!isAsciiControl(byte)) {
        out += static_cast<char>(byte);
      } else if (byte == '\n') {
        out += "\\n";
      } else if (byte == '\r') {
        out += "\\r";
      } else if (byte == '\t') {
        out += "\\t";
      } else {
        appendHexByte(out, "\\x", byte);
      }
      ++i;
      continue;
    }
    const size_t length = utf8::SequenceLength(p + i, size - i);
    if (length == 0) {
      appendHexByte(out, "\\x", byte);
      ++i;
    } else if (length == 2 && byte == 0xC2 && p[i + 1] < 0xA0) {
      appendHexByte(out, "\\u00", p[i + 1]);  // U+0080 to U+009F
      i += 2;
    } else {
      out.append(text.substr(i, length));
      i += length;
    }
  }
}

std::string EscapeForLog(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  AppendEscapedForLog(out, text);
  return out;
}

}  // namespace base
