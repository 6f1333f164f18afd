#include "mosaic/print.hpp"

#include <unistd.h>

#include <cerrno>

namespace mosaic {

void PrintLine(std::initializer_list<std::string_view> operands) {
  std::string line;
  bool first = true;
  for (std::string_view operand : operands) {
    if (!first) {
      line += ' ';
    }
    line += operand;
    first = false;
  }
  line += '\n';
  // A pipe may take a long line in parts; a failed write of a log line is
  // not acted on.
  const char* data = line.data();
  size_t left = line.size();
  while (left > 0) {
    const ssize_t n = ::write(STDOUT_FILENO, data, left);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return;
    }
    data += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace mosaic
