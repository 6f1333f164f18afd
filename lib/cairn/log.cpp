#include "cairn/log.hpp"

#include <chrono>
#include <cstdio>
#include <ctime>

#include "base/log_text.hpp"
#include "base/ordered_lines.hpp"

namespace cairn {

std::string FormatLogLine(Level level, std::string_view message) {
  std::string line;
  base::AppendLogTimeStamp(line, std::chrono::system_clock::now(), 3);
  static constexpr const char* kTags[] = {"[D] ", "[I] ", "[W] ", "[E] "};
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
