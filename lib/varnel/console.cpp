#include "varnel/console.hpp"

#include <unistd.h>

#include <string>

#include "base/console.hpp"

namespace varnel {
namespace {

std::string line(std::string_view prefix, std::string_view text) {
  std::string out;
  out.reserve(prefix.size() + text.size() + 1);
  out.append(prefix).append(text);
  if (out.empty() || out.back() != '\n') {
    out += '\n';
  }
  return out;
}

// One write(2) per text: the system keeps concurrent writes to standard
// output apart, and nothing is held back in a buffer, so the line is visible
// at once and never mixes with lines that other code writes the same way.
void writeOut(std::string_view text) {
  (void)base::WriteAll(STDOUT_FILENO, text);  // nowhere to write to: the line is dropped
}

constexpr std::string_view kPrefix = "[varnel] ";

}  // namespace

void Log(std::string_view text) {
  writeOut(line(kPrefix, text));
}

void Print(std::string_view text) {
  writeOut(line("", text));
}

Console::Console() : writer_(writeOut) {}

void Console::Log(std::string_view text, boost::asio::io_context* loop) const {
  writer_.Write(loop, line(kPrefix, text));
}

}  // namespace varnel
