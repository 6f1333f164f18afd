#include "varnel/console.hpp"

#include <cstdio>
#include <string>

namespace varnel {
namespace {

void writeLine(std::string_view prefix, std::string_view text) {
  std::string line;
  line.reserve(prefix.size() + text.size() + 1);
  line.append(prefix).append(text);
  if (line.empty() || line.back() != '\n') {
    line += '\n';
  }
  // stdio locks the stream for each call; one fwrite per line keeps the line
  // whole, and the flush makes it visible at once when stdout is a pipe.
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

void Log(std::string_view text) {
  writeLine("[varnel] ", text);
}

void Print(std::string_view text) {
  writeLine("", text);
}

}  // namespace varnel
