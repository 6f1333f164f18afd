#pragma once
// Reading one sample out of a metrics page.
#include <string>

namespace admintest {

// The value on the line of `page` that is `series` and a space, or "(none)".
inline std::string SampleOf(const std::string& page, const std::string& series) {
  const std::string line = series + " ";
  size_t at = 0;
  if (page.compare(0, line.size(), line) != 0) {
    at = page.find("\n" + line);
    if (at == std::string::npos) {
      return "(none)";
    }
    ++at;
  }
  const size_t end = page.find('\n', at);
  return page.substr(at + line.size(), end - at - line.size());
}

}  // namespace admintest
