#include "web/range.hpp"

#include <optional>
#include <vector>

#include "base/http_date.hpp"
#include "base/text.hpp"

namespace web {
namespace {

std::optional<uint64_t> parseDigits(std::string_view s) {
  if (s.empty() || s.size() > 19) {
    return std::nullopt;
  }
  uint64_t value = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  return value;
}

std::chrono::sys_seconds toSeconds(std::chrono::system_clock::time_point t) {
  return std::chrono::floor<std::chrono::seconds>(t);
}

bool unknownTime(std::chrono::system_clock::time_point t) {
  return toSeconds(t).time_since_epoch().count() <= 0;
}

}  // namespace

RangeDecision ParseRange(std::string_view header, uint64_t size) {
  RangeDecision decision;
  constexpr std::string_view kPrefix = "bytes=";
  if (!header.starts_with(kPrefix)) {
    return decision;  // no Range, or a unit we do not serve: ignored
  }
  const RangeDecision unsatisfiable{RangeDecision::Kind::Unsatisfiable, {}};
  std::vector<ByteRange> ranges;
  bool noOverlap = false;
  std::string_view rest = header.substr(kPrefix.size());
  while (true) {
    const size_t comma = rest.find(',');
    const std::string_view spec = base::Trim(rest.substr(0, comma), base::kSpaceAndTab);
    if (!spec.empty()) {
      const size_t dash = spec.find('-');
      if (dash == std::string_view::npos) {
        return unsatisfiable;
      }
      const std::string_view first = base::Trim(spec.substr(0, dash), base::kSpaceAndTab);
      const std::string_view last = base::Trim(spec.substr(dash + 1), base::kSpaceAndTab);
      if (first.empty()) {
        const auto suffix = parseDigits(last);
        if (!suffix) {
          return unsatisfiable;
        }
        if (*suffix == 0 || size == 0) {
          noOverlap = true;
        } else {
          const uint64_t length = *suffix < size ? *suffix : size;
          ranges.push_back({size - length, length});
        }
      } else {
        const auto start = parseDigits(first);
        if (!start) {
          return unsatisfiable;
        }
        std::optional<uint64_t> end;
        if (!last.empty()) {
          end = parseDigits(last);
          if (!end || *end < *start) {
            return unsatisfiable;
          }
        }
        if (*start >= size) {
          noOverlap = true;
        } else {
          const uint64_t stop = end && *end < size - 1 ? *end : size - 1;
          ranges.push_back({*start, stop - *start + 1});
        }
      }
    }
    if (comma == std::string_view::npos) {
      break;
    }
    rest.remove_prefix(comma + 1);
  }
  if (ranges.empty()) {
    return noOverlap ? unsatisfiable : decision;
  }
  if (ranges.size() == 1) {
    return {RangeDecision::Kind::Partial, ranges[0]};
  }
  return decision;
}

std::string ContentRange(const ByteRange& range, uint64_t size) {
  return "bytes " + std::to_string(range.start) + "-" +
         std::to_string(range.start + range.length - 1) + "/" + std::to_string(size);
}

std::string UnsatisfiedContentRange(uint64_t size) {
  return "bytes */" + std::to_string(size);
}

bool NotModifiedSince(std::string_view ifModifiedSince,
                      std::chrono::system_clock::time_point modified) {
  if (ifModifiedSince.empty() || unknownTime(modified)) {
    return false;
  }
  const auto since = base::ParseHttpDate(ifModifiedSince);
  return since && toSeconds(modified) <= *since;
}

bool IfRangeAllows(std::string_view ifRange, std::chrono::system_clock::time_point modified) {
  if (ifRange.empty()) {
    return true;
  }
  if (unknownTime(modified)) {
    return false;
  }
  const auto at = base::ParseHttpDate(ifRange);
  return at && toSeconds(modified) == *at;
}

}  // namespace web
