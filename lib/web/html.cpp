#include "web/html.hpp"

#include <array>

namespace web {

namespace {

// Which bytes need an entity: 1 to 5 index kEntities, 0 passes.
constexpr auto kEntityIndex = [] {
  std::array<unsigned char, 256> index{};
  index['&'] = 1;
  index['<'] = 2;
  index['>'] = 3;
  index['"'] = 4;
  index['\''] = 5;
  return index;
}();

constexpr std::string_view kEntities[] = {"", "&amp;", "&lt;", "&gt;", "&#34;", "&#39;"};

}  // namespace

void AppendHtmlEscaped(std::string& out, std::string_view text) {
  const char* p = text.data();
  const char* const end = p + text.size();
  while (p != end) {
    const char* run = p;
    while (p != end && kEntityIndex[static_cast<unsigned char>(*p)] == 0) {
      ++p;
    }
    out.append(run, static_cast<size_t>(p - run));
    if (p != end) {
      out += kEntities[kEntityIndex[static_cast<unsigned char>(*p)]];
      ++p;
    }
  }
}

std::string HtmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  AppendHtmlEscaped(out, text);
  return out;
}

}  // namespace web
