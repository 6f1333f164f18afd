#pragma once
// Console lines on standard output. Each call writes one whole line (or a
// block of lines, such as a failure with its trace) at once, so lines of
// concurrent requests never mix.
#include <string_view>

namespace varnel {

// The framework's own lines: "[varnel] " and the text.
void Log(std::string_view text);

// A line without prefix (a program's own lines).
void Print(std::string_view text);

}  // namespace varnel
