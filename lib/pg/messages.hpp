#pragma once
// The messages of lib/pg's own failures, in one place (the server's and
// libpq's own reports pass through as they are), and how libpq's
// multi-line messages become one line.
#include <string>
#include <string_view>

namespace pg {

namespace message {
inline constexpr std::string_view kLostConnection = "lost the connection to the database";
inline constexpr std::string_view kLostWhileConnecting =
    "lost the connection to the database while connecting";
inline constexpr std::string_view kCannotConnect = "cannot connect to the database";
inline constexpr std::string_view kCannotWatchSocket =
    "cannot watch the database connection's socket";
inline constexpr std::string_view kCannotSetUp = "cannot set up the database connection";
// libpq's own words when a connect_timeout expires.
inline constexpr std::string_view kConnectTimeout = "timeout expired";
inline constexpr std::string_view kNotRun =
    "the statement was not run: an earlier one in its pipeline failed";
inline constexpr std::string_view kNoResult = "the database sent no result";
inline constexpr std::string_view kNoMemoryForConnection = "out of memory for a connection";
inline constexpr std::string_view kNoMemory = "out of memory";
}  // namespace message

// libpq's messages end in a line feed and may span lines ("...failed:
// Connection refused\n\tIs the server running..."); this makes one line.
std::string OneLine(std::string_view message);

}  // namespace pg
