#include "base/elapsed.hpp"

#include <cstdlib>

namespace base {
namespace {

// Writes whole.fraction with `digits` fraction digits, trailing zeros dropped.
void appendFixed(std::string& out, uint64_t value, int digits) {
  uint64_t scale = 1;
  for (int i = 0; i < digits; ++i) {
    scale *= 10;
  }
  out += std::to_string(value / scale);
  uint64_t fraction = value % scale;
  if (fraction == 0) {
    return;
  }
  std::string frac(static_cast<size_t>(digits), '0');
  for (int i = digits - 1; i >= 0; --i) {
    frac[static_cast<size_t>(i)] = static_cast<char>('0' + fraction % 10);
    fraction /= 10;
  }
  while (!frac.empty() && frac.back() == '0') {
    frac.pop_back();
  }
  out += '.';
  out += frac;
}

}  // namespace

std::string ElapsedText(std::chrono::nanoseconds elapsed) {
  const int64_t ns = elapsed.count();
  if (ns == 0) {
    return "0";
  }
  std::string out;
  // The magnitude of INT64_MIN does not fit int64_t; go through uint64_t.
  uint64_t u = ns < 0 ? uint64_t{0} - static_cast<uint64_t>(ns) : static_cast<uint64_t>(ns);
  if (ns < 0) {
    out += '-';
  }
  constexpr uint64_t kMicro = 1000;
  constexpr uint64_t kMilli = 1000 * kMicro;
  constexpr uint64_t kSecond = 1000 * kMilli;
  if (u < kMicro) {
    out += std::to_string(u);
    out += "ns";
  } else if (u < kMilli) {
    appendFixed(out, u, 3);
    out += "\xC2\xB5s";  // µs
  } else if (u < kSecond) {
    appendFixed(out, u, 6);
    out += "ms";
  } else {
    const uint64_t hours = u / (3600 * kSecond);
    u -= hours * 3600 * kSecond;
    const uint64_t minutes = u / (60 * kSecond);
    u -= minutes * 60 * kSecond;
    if (hours > 0) {
      out += std::to_string(hours) + "h";
    }
    if (hours > 0 || minutes > 0) {
      out += std::to_string(minutes) + "m";
    }
    appendFixed(out, u, 9);
    out += "s";
  }
  return out;
}

}  // namespace base
