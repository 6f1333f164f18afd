#pragma once
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace mosaic {

// Writes the operands to standard output separated by single spaces and ended
// by a newline, in one write, so that lines printed by concurrent tasks never
// mix; after every line the process made before it for standard output.
void PrintLine(std::initializer_list<std::string_view> operands);

// Writes the same line `count` times, many lines a write but never more
// than a pipe takes whole (PIPE_BUF), so that these lines too never mix with
// those of other tasks: the same output as `count` PrintLine calls at a
// fraction of the system calls.
void PrintLines(std::string_view line, uint64_t count);

}  // namespace mosaic
