// Contextual escaping: each value is escaped for the place where it lands.
#include <gtest/gtest.h>

#include "web/template.hpp"

namespace {

using web::Value;

std::string render(const std::string& text, const Value& data) {
  web::Set set;
  auto parsed = set.Parse("t", text);
  if (!parsed) {
    return "PARSE ERROR: " + parsed.error().message;
  }
  auto out = set.Execute("t", data);
  return out ? *out : "EXEC ERROR: " + out.error().message;
}

TEST(Escaping, ValuesAreEscapedForTheirContext) {
  const std::string attack = "<script>alert('x&y')</script>";
  const struct {
    const char* text;
    Value data;
    const char* out;
  } cases[] = {
      // Element text, RCDATA and comments.
      {"<p>{{.}}</p>", attack, "<p>&lt;script&gt;alert(&#39;x&amp;y&#39;)&lt;/script&gt;</p>"},
      {"<p>{{.}}</p>", std::string("a\0b", 3),
       "<p>a\xEF\xBF\xBD"
       "b</p>"},
      {"<title>{{.}}</title>", "</title><b>", "<title>&lt;/title&gt;&lt;b&gt;</title>"},
      {"<textarea>{{.}}</textarea>", "</textarea>x", "<textarea>&lt;/textarea&gt;x</textarea>"},
      {"<!-- {{.}} --><p>", "--><script>", "<!--  --><p>"},
      {"<p>1 < 2 {{.}}</p>", "&", "<p>1 < 2 &amp;</p>"},

      // Attribute values.
      {"<input value=\"{{.}}\">", "\" onfocus=\"x", "<input value=\"&#34; onfocus=&#34;x\">"},
      {"<input value='{{.}}'>", "' onfocus='x", "<input value='&#39; onfocus=&#39;x'>"},
      {"<input value={{.}} id=a>", "a b>c", "<input value=a&#32;b&gt;c id=a>"},
      {"<input value={{.}}>", "", "<input value=ZgotmplZ>"},
      {"<p class=\"{{range .}}{{.}} {{end}}\">", Value::List{"a", "<b>"},
       "<p class=\"a &lt;b&gt; \">"},

      // URLs.
      {"<a href=\"{{.}}\">", "javascript:alert(1)", "<a href=\"#ZgotmplZ\">"},
      {"<a HREF=\"{{.}}\">", " JaVaScRiPt:alert(1)", "<a HREF=\"#ZgotmplZ\">"},
      {"<a href=\"{{.}}\">", "data:text/html,<script>", "<a href=\"#ZgotmplZ\">"},
      {"<a href=\"{{.}}\">", "http://ex.com/a b?q=1&r=<2>",
       "<a href=\"http://ex.com/a%20b?q=1&amp;r=%3c2%3e\">"},
      {"<a href=\"{{.}}\">", "mailto:ann@ex.com", "<a href=\"mailto:ann@ex.com\">"},
      {"<a href=\"{{.}}\">", "/path/to?x=%41", "<a href=\"/path/to?x=%41\">"},
      {"<a href=\"/u/{{.}}\">", "javascript:x", "<a href=\"/u/javascript:x\">"},
      {"<a href=\"/search?q={{.}}\">", "a&b=c d/\xc3\xa9",
       "<a href=\"/search?q=a%26b%3dc%20d%2f%c3%a9\">"},
      {"<a href=\"/p#{{.}}\">", "x y", "<a href=\"/p#x%20y\">"},
      {"<img src=\"data:image/jpeg;base64,{{.}}\">",
       "/9j/4AAQSkZJRg+abc/def==", "<img src=\"data:image/jpeg;base64,/9j/4AAQSkZJRg+abc/def==\">"},
      {"<img src={{.}}>", "x y", "<img src=x%20y>"},
      {"<form action=\"{{.}}\">", "vbscript:x", "<form action=\"#ZgotmplZ\">"},
      {"<a data-url=\"{{.}}\">", "javascript:x", "<a data-url=\"#ZgotmplZ\">"},
      {"<use xlink:href=\"{{.}}\">", "javascript:x", "<use xlink:href=\"#ZgotmplZ\">"},

      // Scripts and event handlers.
      {"<script>var x = {{.}};</script>", "</script><b>\"'",
       "<script>var x = \"\\u003c\\/script\\u003e\\u003cb\\u003e\\u0022\\u0027\";</script>"},
      {"<script>var x = {{.}};</script>", 42, "<script>var x =  42 ;</script>"},
      {"<script>var x = {{.}};</script>",
       Value::Map{{"a", Value::List{1, true, nullptr}}, {"b<", "c"}},
       "<script>var x = {\"a\":[ 1 , true , null ],\"b\\u003c\":\"c\"};</script>"},
      {"<script>var s = \"{{.}}\";</script>", "\"; alert(1); //",
       "<script>var s = \"\\u0022; alert(1); \\/\\/\";</script>"},
      {"<script>var s = '{{.}}';</script>", "'\n\xe2\x80\xa8",
       "<script>var s = '\\u0027\\n\\u2028';</script>"},
      {"<script>var r = /{{.}}/;</script>", "a.b*/", "<script>var r = /a\\.b\\*\\//;</script>"},
      {"<script>var r = /{{.}}/;</script>", "", "<script>var r = /(?:)/;</script>"},
      {"<script>var a = 10 / {{.}} / 2;</script>", 5, "<script>var a = 10 /  5  / 2;</script>"},
      {"<script>var a = {{.}}/{{.}};</script>", 5, "<script>var a =  5 / 5 ;</script>"},
      {"<script>if (/a'b\"[/]/.test(x)) { y = \"{{.}}\"; }</script>", "\"",
       "<script>if (/a'b\"[/]/.test(x)) { y = \"\\u0022\"; }</script>"},
      {"<script>return /x/.test('{{.}}')</script>", "'",
       "<script>return /x/.test('\\u0027')</script>"},
      {"<script>// {{.}}\n/* {{.}} */ x = 1;</script>", "*/ alert(1)",
       "<script>// \n/*  */ x = 1;</script>"},
      {"<script><!-- '\n{{.}}</script>", "alert(1)", "<script><!-- '\n\"alert(1)\"</script>"},
      {"<script>x = 1;\n --> '{{.}}'</script>", "a", "<script>x = 1;\n --> ''</script>"},
      {"<script>x = y-->0 ? '{{.}}' : 1</script>", "'",
       "<script>x = y-->0 ? '\\u0027' : 1</script>"},
      {"<script>var s = 'a\n{{.}}';</script>", "x", "<script>var s = 'a\n\"x\"';</script>"},
      {"<script>var s = \"</script><p>{{.}}</p>", "<b>",
       "<script>var s = \"</script><p>&lt;b&gt;</p>"},
      {"<button onclick=\"f({{.}})\">", "a\"b", "<button onclick=\"f(&#34;a\\u0022b&#34;)\">"},
      {"<a onclick=\"x=&quot;{{.}}&quot;\">", "\"", "<a onclick=\"x=&quot;\\u0022&quot;\">"},
      {"<a onmouseover='f(\"{{.}}\")'>", "'", "<a onmouseover='f(\"\\u0027\")'>"},

      // Styles allow harmless values only.
      {"<p style=\"color: {{.}}\">", "#ff0000", "<p style=\"color: #ff0000\">"},
      {"<p style=\"color: {{.}}\">", "red; background: url(x)", "<p style=\"color: ZgotmplZ\">"},
      {"<style>p { width: {{.}} }</style>", "10px", "<style>p { width: 10px }</style>"},
      {"<style>p { color: {{.}} }</style>", "</style><script>",
       "<style>p { color: ZgotmplZ }</style>"},

      // Optional attributes and unquoted values in branches.
      {"<input type=\"checkbox\" {{if .}}checked{{end}}>", true,
       "<input type=\"checkbox\" checked>"},
      {"<input type=\"checkbox\" {{if .}}checked{{end}}>", false, "<input type=\"checkbox\" >"},
      {"<option{{if .}} selected{{end}} value=\"{{.}}\">", "<x>",
       "<option selected value=\"&lt;x&gt;\">"},
      {"<p title={{if .}}{{.}}{{end}}>", "a b", "<p title=a&#32;b>"},
      {"<a href=\"{{if .}}/on{{else}}/off{{end}}\">", true, "<a href=\"/on\">"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(render(c.text, c.data), c.out) << c.text;
  }
}

TEST(Escaping, AmbiguousOrUnsupportedPlacesAreParseErrors) {
  const struct {
    const char* text;
    const char* message;
  } cases[] = {
      {"<a href=\"{{if .x}}/a?q=1{{else}}/b{{end}}{{.y}}\">",
       "appears in an ambiguous context within a URL"},
      {"<{{.tag}}>", "text ends in a partial tag \"<\" before a template action"},
      {"</{{.tag}}>", "text ends in a partial tag \"</\" before a template action"},
      {"<!-{{.x}}", "partial tag"},
      {"<a {{.attr}}>", "in an attribute name or tag position is not supported"},
      {"<a href{{.x}}>", "in an attribute name or tag position is not supported"},
      {"<p {{if .x}}on{{end}}click=\"{{.y}}\">", "an attribute name is split by a template action"},
      {"<scr{{if .x}}ipt{{end}}>", "a tag name is split by a template action"},
      {"<div title={{.x}}\"a\">", "in an unquoted attribute value: quote the value"},
      {"<script>var s = `{{.x}}`;</script>", "in a JS template literal is not supported"},
      {"<script>var s = `${a}`;</script>", "JS template literal substitutions are not supported"},
      {"<img srcset=\"{{.x}}\">", "in this attribute value is not supported"},
      {"<iframe srcdoc=\"{{.x}}\">", "in this attribute value is not supported"},
      {"<option{{if .x}} selected{{end}}=\"{{.x}}\">", "in this attribute value is not supported"},
      {"<script>var x = 1", "ends in a non-text context: {JS}"},
      {"<a href=\"x", "ends in a non-text context: {URL, in \"...\", before query}"},
      {"{{if .x}}<a href=\"{{end}}\">", "{{if}} branches end in different contexts"},
      {"{{range .x}}<a href=\"{{end}}\">", "on range loop re-entry"},
      {"<a href=\"{{template \"x\"}}\">", "{{template \"x\"}} is only allowed in HTML text"},
      {"<script>{{if .x}}a{{else}}b+{{end}}/x/</script>", "could start a division or a regexp"},
      {"<script>x = 1 /{{if .a}}/ y{{end}}\n</script>", "would make a comment"},
      {"<script>a = \"</scr{{.x}}ipt>\"</script>", "partial end tag"},
  };
  for (const auto& c : cases) {
    web::Set set;
    auto status = set.Parse("t", c.text);
    ASSERT_FALSE(status.ok()) << c.text;
    EXPECT_NE(status.error().message.find(c.message), std::string::npos)
        << c.text << "\n  " << status.error().message;
    EXPECT_EQ(status.error().message.rfind("html/template:t:", 0), 0u) << status.error().message;
  }
}

TEST(Escaping, ResultPageWithLargeBase64Pictures) {
  std::string base64;
  const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (size_t i = 0; i < (1 << 20); ++i) {
    base64.push_back(alphabet[(i * 7919) % 64]);
  }
  base64 += "==";
  web::Set set;
  ASSERT_TRUE(set.Parse("results",
                        "<!DOCTYPE html>\n<html><head><title>Mosaic</title></head><body>\n"
                        "<img src=\"data:image/jpeg;base64,{{.original}}\" alt=\"original\">\n"
                        "<a download=\"mosaic.jpg\" href=\"data:image/jpeg;base64,{{.mosaic}}\">"
                        "<img src=\"data:image/jpeg;base64,{{ .mosaic }}\"></a>\n"
                        "<p>Took {{.duration}}</p></body></html>\n")
                  .ok());
  const Value data(std::map<std::string, std::string>{
      {"original", base64}, {"mosaic", base64}, {"duration", "1.5s "}});
  auto page = set.Execute("results", data);
  ASSERT_TRUE(page.ok()) << page.error().message;
  size_t count = 0;
  for (size_t at = page->find(base64); at != std::string::npos; at = page->find(base64, at + 1)) {
    ++count;
  }
  EXPECT_EQ(count, 3u);
  EXPECT_NE(page->find("<p>Took 1.5s </p>"), std::string::npos);
}

}  // namespace
