#pragma once
// The framework's console lines: a time stamp, a level tag and the message,
// written to standard output one whole line at a time.
//   2024/05/01 10:00:00.123 [I] http server Running on :8080
// An application's own plain lines for the requests an event loop serves
// (Print) are gathered per loop and written by a writer thread
// (http::LineWriter); every other line is written at once, after them.
#include <functional>
#include <string>
#include <string_view>

#include "http/line_writer.hpp"

namespace cairn {

enum class Level { Debug, Info, Warning, Error };

// Receives finished lines (without the line feed).
using LogSink = std::function<void(std::string_view line)>;

// The line as the console shows it: time stamp, "[D]"/"[I]"/"[W]"/"[E]",
// message. Every line is one line: control characters in the message are
// escaped (base::EscapeForLog), whatever part of it came from a client.
std::string FormatLogLine(Level level, std::string_view message);

// Copies share the lines gathered and their sink.
class Logger {
 public:
  // Standard output.
  Logger();
  explicit Logger(LogSink sink);

  // At once, after every line gathered.
  void Log(Level level, std::string_view message) const;
  void Debug(std::string_view message) const { Log(Level::Debug, message); }
  void Info(std::string_view message) const { Log(Level::Info, message); }
  void Warn(std::string_view message) const { Log(Level::Warning, message); }
  void Error(std::string_view message) const { Log(Level::Error, message); }
  // `text` as it is, as one line, for a request that `loop` serves
  // (http::ResponseWriter::Loop): on that loop's thread it joins the loop's
  // batch; elsewhere it is written at once.
  void Print(std::string_view text, boost::asio::io_context* loop) const;

 private:
  http::LineWriter lines_;
};

}  // namespace cairn
