#include "mosaic/print.hpp"

#include <unistd.h>

#include "base/console.hpp"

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
  // A failed write of a log line is not acted on.
  (void)base::WriteLine(STDOUT_FILENO, line);
}

}  // namespace mosaic
