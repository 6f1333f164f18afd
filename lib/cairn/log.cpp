#include "cairn/log.hpp"

#include <chrono>
#include <cstdio>
#include <ctime>

#include "base/log_text.hpp"
#include "base/ordered_lines.hpp"

namespace cairn {

std::string FormatLogLine(Level level, std::string_view message) {
  using namespace std::chrono;
  const auto now = system_clock::now();
  const std::time_t secs = system_clock::to_time_t(now);
  const auto millis = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm local{};
  localtime_r(&secs, &local);
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d.%03d ", local.tm_year + 1900,
                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                static_cast<int>(millis));
  static constexpr const char* kTags[] = {"[D] ", "[I] ", "[W] ", "[E] "};
  std::string line = stamp;
  line += kTags[static_cast<int>(level)];
  base::AppendEscapedForLog(line, message);
  return line;
}

namespace {

// Hands each of the lines to `sink`, without its line feed.
http::LineWriter::Sink eachLine(LogSink sink) {
  return [sink = std::move(sink)](std::string_view lines) {
    while (!lines.empty()) {
      const size_t end = lines.find('\n');
      sink(lines.substr(0, end));
      lines.remove_prefix(end == std::string_view::npos ? lines.size() : end + 1);
    }
  };
}

std::string withLineFeed(std::string line) {
  line += '\n';
  return line;
}

}  // namespace

Logger::Logger() : lines_(base::OrderedLines::StandardOutput()) {}

Logger::Logger(LogSink sink) : lines_(eachLine(std::move(sink))) {}

void Logger::Log(Level level, std::string_view message) const {
  lines_.Write(nullptr, withLineFeed(FormatLogLine(level, message)));
}

void Logger::Print(std::string_view text, boost::asio::io_context* loop) const {
  lines_.Write(loop, withLineFeed(base::EscapeForLog(text)));
}

}  // namespace cairn
