#pragma once
// The shell's log: time-stamped lines on standard error, and the texts of
// the request lines with their optional colours. Lines written on an event
// loop for a request it serves are gathered per loop and written together
// by a writer thread (http::LineWriter), a little after the answer; the
// sink gets whole lines, so lines of concurrent requests never mix.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "http/line_writer.hpp"

namespace pellum {

// Receives whole texts, each one or more complete lines.
using LogSink = std::function<void(std::string_view)>;

// Copies share one log: its batches and its sink.
class Log {
 public:
  // Standard error, in the order of every line the process writes there.
  Log() : writer_(base::OrderedLines::StandardError()) {}
  explicit Log(LogSink sink) : writer_(std::move(sink)) {}

  // One line: the local time stamp "YYYY/MM/DD HH:MM:SS.micro ", the
  // message and a line feed. Written at once, after every line gathered.
  void Print(std::string_view message) const { Print(message, nullptr); }
  // The same for a request that `loop` serves (http::ResponseWriter::Loop):
  // on that loop's thread the line joins the loop's batch.
  void Print(std::string_view message, boost::asio::io_context* loop) const;
  // The same, the message appended to the line by `build(line)` in place
  // (no copy of it); `room` is about how long it is.
  template <class Build>
  void PrintBuilt(boost::asio::io_context* loop, size_t room, const Build& build) const {
    std::string line = stamped(room);
    build(line);
    line += '\n';
    writer_.Write(loop, line);
  }
  // Text as it is, no time stamp (a call-chain trace).
  void Raw(std::string_view text, boost::asio::io_context* loop = nullptr) const;
  // Writes every line gathered (before the process ends).
  void Flush() const { writer_.Flush(); }

 private:
  static constexpr size_t kStampBytes = 27;  // "YYYY/MM/DD HH:MM:SS.micro "
  // A line begun with the time stamp, with room for `room` more bytes.
  static std::string stamped(size_t room);

  http::LineWriter writer_;
};

// Appends a number in decimal, zero-padded to at least `minDigits`.
void AppendDecimal(std::string& out, uint64_t value, size_t minDigits = 1);

// Whether request lines get colours: standard output is a character device.
bool StdoutIsCharDevice();

// The request lines, appended to `out`. With `colour`, each element is
// wrapped in its ANSI colour sequence and ESC[0m.
void AppendStartLine(std::string& out, std::string_view id, std::string_view method,
                     std::string_view target, std::string_view remote, bool colour);
void AppendEndLine(std::string& out, std::string_view id, int status,
                   std::chrono::nanoseconds elapsed, bool colour);
std::string PanicLine(std::string_view id, std::string_view what, bool colour);

// Double-quoted, with a backslash before '"' and '\' and escapes for what
// cannot be printed (\n, \t, \xNN, \u0085 ...).
void AppendQuoted(std::string& out, std::string_view text);

}  // namespace pellum
