#include "base/settings.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <system_error>

#include "base/env.hpp"
#include "base/numbers.hpp"

namespace base {
namespace {

using K = SettingKind;
using settings_detail::kMaxDurationMillis;
using settings_detail::kNoLimit;
using settings_detail::kSettings;

const Setting& settingNamed(std::string_view name) {
  for (const Setting& s : kSettings) {
    if (s.name == name) {
      return s;
    }
  }
  // A name missing from the table is a programming error, found by the
  // first test that reads it.
  std::abort();
}

std::optional<std::string> setValue(const Setting& s) {
  auto text = GetEnv(std::string(s.name).c_str());
  if (!text || text->empty()) {
    return std::nullopt;
  }
  return text;
}

std::string expected(const Setting& s) {
  switch (s.kind) {
    case K::kDuration:
      return "a duration such as 250ms, 30s or 2m (0 for none)";
    case K::kDecimalSeconds:
      return "a number of seconds from " + std::to_string(s.min / 1000) + " to " +
             std::to_string(s.max / 1000);
    case K::kBytes:
    case K::kCount:
    case K::kText:
      break;
  }
  if (s.max != kNoLimit) {
    return "a whole number from " + std::to_string(s.min) + " to " + std::to_string(s.max);
  }
  return s.min == 0 ? "a whole number of bytes (0 for none)" : "a positive whole number";
}

Error unreadable(const Setting& s, const std::string& text) {
  return Error{std::string(s.name) + " must be " + expected(s) + ", not \"" + text + "\""};
}

std::optional<int64_t> parseWhole(std::string_view text) {
  if (text.empty() || text.front() < '0' || text.front() > '9') {
    return std::nullopt;
  }
  return ParseInt64(text);
}

// The value in the kind's unit, or nullopt when the text is not of the kind
// or out of range.
std::optional<int64_t> parse(const Setting& s, std::string_view text) {
  std::optional<int64_t> value;
  switch (s.kind) {
    case K::kBytes:
    case K::kCount:
      value = parseWhole(text);
      break;
    case K::kDuration:
      if (auto d = ParseDuration(text)) {
        value = d->count();
      }
      break;
    case K::kDecimalSeconds:
      if (auto d = ParseDecimalSeconds(text, static_cast<double>(s.max) / 1000)) {
        value = d->count();
      }
      break;
    case K::kText:
      return 0;
  }
  if (!value || *value < s.min || *value > s.max) {
    return std::nullopt;
  }
  return value;
}

Result<int64_t> parseOrError(const Setting& s, std::string_view text) {
  auto value = parse(s, text);
  if (!value) {
    return unreadable(s, std::string(text));
  }
  return *value;
}

Result<std::optional<int64_t>> read(const Setting& s) {
  const auto text = setValue(s);
  if (!text) {
    return s.fallback;
  }
  auto value = parseOrError(s, *text);
  if (!value) {
    return value.error();
  }
  return std::optional<int64_t>(*value);
}

}  // namespace

std::span<const Setting> Settings() {
  return kSettings;
}

std::string_view ProgramName(Program program) {
  switch (program) {
    case kQuillMux:
      return "quill-mux";
    case kQuillInject:
      return "quill-inject";
    case kQuillMvc:
      return "quill-mvc";
    case kTesselInject:
      return "tessel-inject";
    case kTesselMvc:
      return "tessel-mvc";
  }
  return "";
}

Result<std::optional<uint64_t>> ReadNumber(std::string_view name) {
  auto value = read(settingNamed(name));
  if (!value) {
    return value.error();
  }
  if (!*value) {
    return std::optional<uint64_t>();
  }
  return std::optional<uint64_t>(static_cast<uint64_t>(**value));
}

Result<std::optional<std::chrono::milliseconds>> ReadTime(std::string_view name) {
  auto value = read(settingNamed(name));
  if (!value) {
    return value.error();
  }
  if (!*value) {
    return std::optional<std::chrono::milliseconds>();
  }
  return std::optional<std::chrono::milliseconds>(**value);
}

Result<int64_t> ParseSetting(std::string_view name, std::string_view text) {
  return parseOrError(settingNamed(name), text);
}

std::optional<std::string> ReadText(std::string_view name) {
  return setValue(settingNamed(name));
}

uint64_t NumberOr(std::string_view name, uint64_t fallback) {
  auto value = ReadNumber(name);
  return value && *value ? **value : fallback;
}

uint64_t Number(std::string_view name) {
  const Setting& s = settingNamed(name);
  return NumberOr(name, static_cast<uint64_t>(s.fallback.value_or(0)));
}

std::chrono::milliseconds Time(std::string_view name) {
  const Setting& s = settingNamed(name);
  auto value = read(s);
  return std::chrono::milliseconds(value && *value ? **value : s.fallback.value_or(0));
}

Status CheckSettings(Program program) {
  for (const Setting& s : kSettings) {
    if ((s.programs & program) == 0) {
      continue;
    }
    if (auto value = read(s); !value) {
      return value.error();
    }
  }
  return {};
}

std::optional<std::chrono::milliseconds> ParseDuration(std::string_view text) {
  size_t digits = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') {
    ++digits;
  }
  const auto number = parseWhole(text.substr(0, digits));
  if (!number) {
    return std::nullopt;
  }
  const auto unit = text.substr(digits);
  int64_t scale = 0;
  if (unit.empty() || unit == "s") {
    scale = 1000;
  } else if (unit == "ms") {
    scale = 1;
  } else if (unit == "m") {
    scale = 60'000;
  } else {
    return std::nullopt;
  }
  if (*number > kMaxDurationMillis / scale) {
    return std::nullopt;
  }
  return std::chrono::milliseconds(*number * scale);
}

std::optional<std::chrono::milliseconds> ParseDecimalSeconds(std::string_view text,
                                                             double maxSeconds) {
  double seconds = 0;
  const char* end = text.data() + text.size();
  const auto [at, error] = std::from_chars(text.data(), end, seconds, std::chars_format::fixed);
  if (text.empty() || error != std::errc() || at != end || !(seconds >= 0) ||
      seconds > maxSeconds) {
    return std::nullopt;
  }
  return std::chrono::milliseconds(std::llround(seconds * 1000));
}

}  // namespace base
