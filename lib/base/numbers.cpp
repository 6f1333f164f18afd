#include "base/numbers.hpp"

#include <limits>

namespace base {
namespace {

struct Parsed {
  bool valid = false;
  bool overflow = false;
  bool negative = false;
  int64_t value = 0;
};

Parsed parseDecimal(std::string_view text) {
  Parsed p;
  size_t i = 0;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    p.negative = text[i] == '-';
    ++i;
  }
  if (i == text.size()) {
    return p;
  }
  // Accumulate the magnitude as unsigned so that INT64_MIN parses exactly.
  const uint64_t limit = p.negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  uint64_t magnitude = 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') {
      return p;
    }
    const auto digit = static_cast<uint64_t>(c - '0');
    if (!p.overflow && magnitude > (limit - digit) / 10) {
      p.overflow = true;
    }
    if (!p.overflow) {
      magnitude = magnitude * 10 + digit;
    }
  }
  p.valid = true;
  if (p.overflow) {
    p.value =
        p.negative ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  } else if (p.negative) {
    p.value = static_cast<int64_t>(uint64_t{0} - magnitude);
  } else {
    p.value = static_cast<int64_t>(magnitude);
  }
  return p;
}

}  // namespace

int64_t SaturatingParseInt64(std::string_view text) {
  const Parsed p = parseDecimal(text);
  return p.valid ? p.value : 0;
}

std::optional<int64_t> ParseInt64(std::string_view text) {
  const Parsed p = parseDecimal(text);
  if (!p.valid || p.overflow) {
    return std::nullopt;
  }
  return p.value;
}

}  // namespace base
