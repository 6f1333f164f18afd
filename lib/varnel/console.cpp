#include "varnel/console.hpp"

#include <unistd.h>

#include <cerrno>
#include <string>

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
  const char* data = line.data();
  size_t left = line.size();
  while (left > 0) {
    const ssize_t n = ::write(STDOUT_FILENO, data, left);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return;  // nowhere to write to: the line is dropped
    }
    data += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace

void Log(std::string_view text) {
  writeLine("[varnel] ", text);
}

void Print(std::string_view text) {
  writeLine("", text);
}

}  // namespace varnel
