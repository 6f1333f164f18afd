#pragma once
// Every setting the programs take from the environment, in one table, and
// the one reader of their values. Start-up checks the table's settings for
// its program before anything listens: a value that cannot be read stops
// the program with an error naming the variable. Unset or empty means the
// default.
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace base {

enum class SettingKind {
  kBytes,           // a whole number of bytes (or pixels)
  kCount,           // a whole number of things
  kDuration,        // 250ms, 30s, 2m or plain seconds; 0 for none
  kDecimalSeconds,  // seconds, decimals allowed
  kText,            // taken as it is
};

// The programs a setting applies to, as bits.
enum Program : unsigned {
  kQuillMux = 1U << 0U,
  kQuillInject = 1U << 1U,
  kQuillMvc = 1U << 2U,
  kTesselInject = 1U << 3U,
  kTesselMvc = 1U << 4U,
};
inline constexpr unsigned kQuillPrograms = kQuillMux | kQuillInject | kQuillMvc;
inline constexpr unsigned kTesselPrograms = kTesselInject | kTesselMvc;
inline constexpr unsigned kAllPrograms = kQuillPrograms | kTesselPrograms;

struct Setting {
  std::string_view name;
  SettingKind kind;
  // In the kind's unit (bytes, things, milliseconds); nullopt when the
  // default is worked out at start-up from the machine or the framework.
  std::optional<int64_t> fallback;
  int64_t min;  // accepted values, in the same unit
  int64_t max;
  unsigned programs;
  std::string_view meaning;
};

// The whole table.
std::span<const Setting> Settings();
// The program's name as the configuration table writes it ("quill-mux").
std::string_view ProgramName(Program program);

// The value of a bytes or count setting; its default when unset or empty
// (nullopt when that is worked out by the caller); an error naming the
// variable when it is set to what cannot be read.
Result<std::optional<uint64_t>> ReadNumber(std::string_view name);
// The same for a duration or decimal-seconds setting.
Result<std::optional<std::chrono::milliseconds>> ReadTime(std::string_view name);
// A text setting; nullopt when unset or empty.
std::optional<std::string> ReadText(std::string_view name);

// `text` read as the value of the setting `name`, in its kind's unit; an
// error naming the setting when it cannot be (for values that come from
// elsewhere than the environment, such as a test's).
Result<int64_t> ParseSetting(std::string_view name, std::string_view text);

// The value once start-up has checked it: `fallback` when unset with no
// default of its own, and also when unreadable (only where no start-up
// check ran, as in a library's own tests).
uint64_t NumberOr(std::string_view name, uint64_t fallback);
// The value of a setting with a default in the table.
uint64_t Number(std::string_view name);
std::chrono::milliseconds Time(std::string_view name);

// Every setting of the program read once: the first that cannot be read.
Status CheckSettings(Program program);

// "250ms", "30s", "2m" or plain seconds ("30"), up to about 35 years.
std::optional<std::chrono::milliseconds> ParseDuration(std::string_view text);
// Seconds with decimals allowed ("2.5"), from 0 to `maxSeconds`.
std::optional<std::chrono::milliseconds> ParseDecimalSeconds(std::string_view text,
                                                             double maxSeconds);

}  // namespace base
