#pragma once
// The shell's log: time-stamped lines on standard error, each written with
// one write() so that lines of concurrent requests never mix, and the texts
// of the request lines with their optional colours.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace pellum {

// Receives whole texts, each one or more complete lines.
using LogSink = std::function<void(std::string_view)>;

// Writes each text to standard error with a single write() call (looping
// only if the system takes part of it).
LogSink StderrSink();

class Log {
 public:
  explicit Log(LogSink sink = StderrSink()) : sink_(std::move(sink)) {}

  // One line: the local time stamp "YYYY/MM/DD HH:MM:SS.micro ", the
  // message and a line feed.
  void Print(std::string_view message) const;
  // Text as it is, no time stamp (a call-chain trace).
  void Raw(std::string_view text) const;

 private:
  LogSink sink_;
};

// "2024/01/31 13:45:07.123456 " in local time.
std::string TimeStamp(std::chrono::system_clock::time_point when);

// Appends a number in decimal, zero-padded to at least `minDigits`.
void AppendDecimal(std::string& out, uint64_t value, size_t minDigits = 1);

// Whether request lines get colours: standard output is a character device.
bool StdoutIsCharDevice();

// The request lines. With `colour`, each element is wrapped in its ANSI
// colour sequence and ESC[0m.
std::string StartLine(std::string_view id, std::string_view method, std::string_view target,
                      std::string_view remote, bool colour);
std::string EndLine(std::string_view id, int status, std::chrono::nanoseconds elapsed, bool colour);
std::string PanicLine(std::string_view id, std::string_view what, bool colour);

// Double-quoted, with a backslash before '"' and '\' and escapes for what
// cannot be printed (\n, \t, \xNN, \u0085 ...).
std::string QuoteText(std::string_view text);

}  // namespace pellum
