#pragma once
// HTTP dates (Date, Last-Modified, If-Modified-Since), for the core and the
// web pieces alike.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace base {

// IMF-fixdate in GMT, e.g. "Sun, 06 Nov 1994 08:49:37 GMT"; the fraction of
// a second is dropped.
std::string FormatHttpDate(std::chrono::sys_seconds time);
std::string FormatHttpDate(std::chrono::system_clock::time_point time);

// Reads the three forms HTTP allows: IMF-fixdate, RFC 850
// ("Sunday, 06-Nov-94 08:49:37 GMT") and asctime ("Sun Nov  6 08:49:37 1994").
// Names match without regard to case; nullopt for anything else. Compare
// the result in seconds: far years do not fit a nanosecond time_point.
std::optional<std::chrono::sys_seconds> ParseHttpDate(std::string_view text);

}  // namespace base
