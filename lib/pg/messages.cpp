#include "pg/messages.hpp"

namespace pg {

std::string OneLine(std::string_view message) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  std::string out;
  size_t i = 0;
  while (i < message.size()) {
    const char c = message[i];
    if (c != '\n' && c != '\r') {
      out.push_back(c);
      ++i;
      continue;
    }
    // A line break and the blanks around it become one space.
    while (!out.empty() && space(out.back())) {
      out.pop_back();
    }
    while (i < message.size() && space(message[i])) {
      ++i;
    }
    if (!out.empty() && i < message.size()) {
      out.push_back(' ');
    }
  }
  return out;
}

}  // namespace pg
