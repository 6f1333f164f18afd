#include "mosaic/print.hpp"

#include <limits.h>

#include <algorithm>

#include "base/ordered_lines.hpp"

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
  base::OrderedLines::StandardOutput().WriteNow(line);
}

void PrintLines(std::string_view line, uint64_t count) {
  const size_t each = line.size() + 1;
  const uint64_t perWrite = std::max<uint64_t>(1, PIPE_BUF / each);
  std::string chunk;
  chunk.reserve(static_cast<size_t>(std::min(perWrite, count)) * each);
  for (uint64_t i = 0; i < std::min(perWrite, count); ++i) {
    chunk.append(line);
    chunk += '\n';
  }
  const auto& out = base::OrderedLines::StandardOutput();
  for (uint64_t left = count; left > 0;) {
    const uint64_t lines = std::min(left, perWrite);
    out.WriteNow(std::string_view(chunk).substr(0, lines * each));
    left -= lines;
  }
}

}  // namespace mosaic
