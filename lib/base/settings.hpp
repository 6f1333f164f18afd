#pragma once
// Every setting the programs take from the environment, in one table, and
// the one reader of their values. Start-up checks the table's settings for
// its program before anything listens: a value that cannot be read stops
// the program with an error naming the variable. Unset or empty means the
// default.
#include <array>
#include <chrono>
#include <cstdint>
#include <limits>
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

namespace settings_detail {
inline constexpr int64_t kNoLimit = std::numeric_limits<int64_t>::max();
inline constexpr int64_t kMiB = int64_t{1} << 20;
inline constexpr int64_t kMaxDurationMillis = int64_t{1} << 40;  // about 35 years

inline constexpr std::array kSettings{
    Setting{"HTTP_MAX_REQUEST_LINE", SettingKind::kBytes, std::nullopt, 1, kNoLimit, kAllPrograms,
            "longest request line; a longer one is answered 414"},
    Setting{"HTTP_MAX_HEADER_BYTES", SettingKind::kBytes, std::nullopt, 1, kNoLimit, kAllPrograms,
            "largest request head; a larger one is answered 431"},
    Setting{"HTTP_MAX_CONNECTIONS", SettingKind::kCount, std::nullopt, 1, kNoLimit, kAllPrograms,
            "most open connections; beyond it a new one is answered 503"},
    Setting{"HTTP_MAX_UNSENT_BYTES", SettingKind::kBytes, std::nullopt, 1, kNoLimit, kAllPrograms,
            "bytes of answers waiting for slow readers, in total (default a 128th of memory)"},
    Setting{"HTTP_HEAD_TIMEOUT", SettingKind::kDuration, std::nullopt, 0, kMaxDurationMillis,
            kAllPrograms, "time for a whole request head"},
    Setting{"HTTP_IDLE_TIMEOUT", SettingKind::kDuration, std::nullopt, 0, kMaxDurationMillis,
            kAllPrograms, "an idle keep-alive connection is closed after this"},
    Setting{"HTTP_BODY_TIMEOUT", SettingKind::kDuration, std::nullopt, 0, kMaxDurationMillis,
            kAllPrograms, "a request body that makes no progress for this long is answered 408"},
    Setting{"HTTP_SEND_TIMEOUT", SettingKind::kDuration, std::nullopt, 0, kMaxDurationMillis,
            kAllPrograms, "a client that takes nothing of its response for this long is dropped"},
    Setting{"HTTP_STOP_TIMEOUT", SettingKind::kDuration, 30'000, 0, kMaxDurationMillis,
            kAllPrograms & ~kQuillMux, "how long a graceful stop may take"},
    Setting{"QUILL_DSN", SettingKind::kText, std::nullopt, 0, 0, kQuillPrograms,
            "libpq connection string of the post store"},
    Setting{"QUILL_DB_POOL_SIZE", SettingKind::kCount, 64, 1, kNoLimit, kQuillPrograms,
            "most database connections open at once"},
    Setting{"QUILL_EVENT_LOOPS", SettingKind::kCount, std::nullopt, 1, 1024, kQuillPrograms,
            "event loops serving requests (default half the cores, at least 2)"},
    Setting{"QUILL_MAX_BODY_BYTES", SettingKind::kBytes, kMiB, 1, kNoLimit, kQuillPrograms,
            "largest request body read; a larger one is answered 413"},
    Setting{"PELLUM_BIND", SettingKind::kText, std::nullopt, 0, 0, kQuillMux, "listening address"},
    Setting{"TESSEL_MAX_PIXELS", SettingKind::kCount, 50'000'000, 1, kNoLimit, kTesselPrograms,
            "largest picture decoded, in pixels"},
    Setting{"TESSEL_MEMORY_BUDGET", SettingKind::kBytes, std::nullopt, 1, kNoLimit, kTesselPrograms,
            "bytes the mosaics in flight may hold together (default a quarter of memory)"},
    Setting{"TESSEL_QUEUE_TIMEOUT", SettingKind::kDecimalSeconds, 10'000, 0, 86'400'000,
            kTesselPrograms, "how long an upload waits for a worker and room in the budget"},
    Setting{"TESSEL_MAX_JOB_SECONDS", SettingKind::kDecimalSeconds, 5'000, 0, 86'400'000,
            kTesselPrograms,
            "estimated processor seconds beyond which a mosaic is refused; 0 for no bound"},
    Setting{"TESSEL_TILE_CACHE_BYTES", SettingKind::kBytes, 16 * kMiB, 0, kNoLimit, kTesselPrograms,
            "tile sets and decoded tiles kept across mosaics; 0 for none"},
    Setting{"TESSEL_JOBS", SettingKind::kCount, std::nullopt, 1, kNoLimit, kTesselPrograms,
            "mosaics made at once (default from the cores and the memory budget)"},
    Setting{"TESSEL_KEEP_BYTES", SettingKind::kBytes, 64 * kMiB, 0, kNoLimit, kTesselPrograms,
            "memory for finished mosaics kept for their download links; 0 keeps none"},
    Setting{"TESSEL_KEEP_SECONDS", SettingKind::kCount, 900, 1, kNoLimit, kTesselPrograms,
            "seconds finished mosaics are kept for their download links"},
    Setting{"TESSEL_LINK_KEY", SettingKind::kText, std::nullopt, 0, 0, kTesselPrograms,
            "secret the instances share to sign download links"},
    Setting{"ADMIN_BIND", SettingKind::kText, std::nullopt, 0, 0, kAllPrograms,
            "address of the admin listener; unset or empty: none"},
};
}  // namespace settings_detail

// The whole table.
std::span<const Setting> Settings();

// The default of a setting that has one, at compile time, for the code that
// names it as a constant: a name missing from the table, or without a
// default, does not compile.
consteval int64_t DefaultOf(std::string_view name) {
  for (const Setting& s : settings_detail::kSettings) {
    if (s.name == name && s.fallback) {
      return *s.fallback;
    }
  }
  throw "no such setting with a default";
}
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
