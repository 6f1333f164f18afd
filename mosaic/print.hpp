#pragma once
#include <initializer_list>
#include <string>
#include <string_view>

namespace mosaic {

// Writes the operands to standard output separated by single spaces and ended
// by a newline, in one write, so that lines printed by concurrent tasks never
// mix.
void PrintLine(std::initializer_list<std::string_view> operands);

}  // namespace mosaic
