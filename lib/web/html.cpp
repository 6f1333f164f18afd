#include "web/html.hpp"

namespace web {

namespace {

// The replacement of each byte, or nullptr for bytes that stay.
struct Replacements {
  const char* of[256] = {};
  Replacements() {
    of[static_cast<unsigned char>('&')] = "&amp;";
    of[static_cast<unsigned char>('<')] = "&lt;";
    of[static_cast<unsigned char>('>')] = "&gt;";
    of[static_cast<unsigned char>('"')] = "&#34;";
    of[static_cast<unsigned char>('\'')] = "&#39;";
  }
};

const Replacements kReplacements;

}  // namespace

void AppendHtmlEscaped(std::string& out, std::string_view text) {
  size_t plain = 0;  // start of the run not yet copied
  for (size_t i = 0; i < text.size(); ++i) {
    const char* replacement = kReplacements.of[static_cast<unsigned char>(text[i])];
    if (replacement == nullptr) {
      continue;
    }
    out.append(text, plain, i - plain);
    out += replacement;
    plain = i + 1;
  }
  out.append(text, plain, text.size() - plain);
}

std::string HtmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  AppendHtmlEscaped(out, text);
  return out;
}

}  // namespace web
