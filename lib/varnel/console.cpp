#include "varnel/console.hpp"

#include <unistd.h>

#include <string>

#include "base/console.hpp"

namespace varnel {
namespace {

// One write(2) per line: the system keeps concurrent writes to standard
// output apart, and nothing is held back in a buffer, so the line is visible
// at once and never mixes with lines that other code writes the same way.
void writeLine(std::string_view prefix, std::string_view text) {
  std::string line;
  line.reserve(prefix.size() + text.size() + 1);
  line.append(prefix).append(text);
  if (line.empty() || line.back() != '\n') {
    line += '\n';
  }
  (void)base::WriteAll(STDOUT_FILENO, line);  // nowhere to write to: the line is dropped
}

}  // namespace

void Log(std::string_view text) {
  writeLine("[varnel] ", text);
}

void Print(std::string_view text) {
  writeLine("", text);
}

}  // namespace varnel
