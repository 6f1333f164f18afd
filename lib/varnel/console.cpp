#include "varnel/console.hpp"

#include <string>

#include "base/log_text.hpp"
#include "base/ordered_lines.hpp"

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

// At once, in the order of every line the process writes to standard
// output, gathered or not.
void writeOut(std::string_view text) {
  base::OrderedLines::StandardOutput().WriteNow(text);
}

constexpr std::string_view kPrefix = "[varnel] ";

}  // namespace

void Log(std::string_view text) {
  writeOut(line(kPrefix, base::EscapeForLog(text)));
}

void Print(std::string_view text) {
  writeOut(line("", base::EscapeForLog(text)));
}

Console::Console() : writer_(base::OrderedLines::StandardOutput()) {}

void Console::Log(std::string_view text, boost::asio::io_context* loop) const {
  writer_.Write(loop, line(kPrefix, text));
}

}  // namespace varnel
