#pragma once
#include <string>
#include <string_view>

namespace web {

// Escapes the five characters that are special in HTML text and quoted
// attribute values: & < > " ' (as &amp; &lt; &gt; &#34; &#39;).
std::string HtmlEscape(std::string_view text);

// Appends the escaped text to `out` (no copy when nothing needs escaping).
void AppendHtmlEscaped(std::string& out, std::string_view text);

}  // namespace web
