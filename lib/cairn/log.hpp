#pragma once
// The framework's console lines: a time stamp, a level tag and the message,
// written to standard output one whole line at a time.
//   2024/05/01 10:00:00.123 [I] http server Running on :8080
#include <functional>
#include <string>
#include <string_view>

namespace cairn {

enum class Level { Debug, Info, Warning, Error };

// Receives finished lines (without the line feed).
using LogSink = std::function<void(std::string_view line)>;

// The line as the console shows it: time stamp, "[D]"/"[I]"/"[W]"/"[E]", message.
std::string FormatLogLine(Level level, std::string_view message);

// Writes one line to standard output in a single write.
void ConsoleSink(std::string_view line);

class Logger {
 public:
  Logger() : sink_(ConsoleSink) {}
  explicit Logger(LogSink sink) : sink_(std::move(sink)) {}

  void Log(Level level, std::string_view message) const { sink_(FormatLogLine(level, message)); }
  void Debug(std::string_view message) const { Log(Level::Debug, message); }
  void Info(std::string_view message) const { Log(Level::Info, message); }
  void Warn(std::string_view message) const { Log(Level::Warning, message); }
  void Error(std::string_view message) const { Log(Level::Error, message); }

 private:
  LogSink sink_;
};

}  // namespace cairn
