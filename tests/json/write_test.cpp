#include "json/write.hpp"

#include <gtest/gtest.h>

#include "json/parse.hpp"

namespace {

TEST(Quote, EscapingRules) {
  const struct {
    std::string_view in;
    std::string_view out;
  } cases[] = {
      {"a<b &", R"("a\u003cb \u0026")"},
      {">", R"("\u003e")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"back\\slash", R"("back\\slash")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string_view("\0", 1), R"("\u0000")"},
      {"\x01\x08\x0c\x1f", R"("\u0001\u0008\u000c\u001f")"},
      {"\x7f/;$1'", "\"\x7f/;$1'\""},
      {"caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x98\x80",
       "\"caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x98\x80\""},
      {"\xe2\x80\xa8|\xe2\x80\xa9", R"("\u2028|\u2029")"},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},  // a real U+FFFD stays raw
      // Each byte that is not part of valid UTF-8 becomes one \ufffd.
      {"a\xffz", R"("a\ufffdz")"},
      {"\xc3", R"("\ufffd")"},                                // cut short at the end
      {"\xe6\x97z", R"("\ufffd\ufffdz")"},                    // cut short inside
      {"\xc0\x80", R"("\ufffd\ufffd")"},                      // overlong
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},            // encoded surrogate
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
      {"\x80", R"("\ufffd")"},                                // stray continuation
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json::Quote(c.in), c.out) << c.in;
  }
}

TEST(Quote, EveryWrittenStringParsesBack) {
  // Valid UTF-8 survives the round trip unchanged, whatever it holds.
  std::string all;
  for (int b = 0; b < 0x80; ++b) {
    all.push_back(static_cast<char>(b));
  }
  all += "\xc3\xa9\xe2\x80\xa8\xe2\x80\xa9\xf0\x9f\x98\x80";
  auto parsed = json::Parse(json::Quote(all));
  ASSERT_TRUE(parsed.ok()) << parsed.error().message;
  EXPECT_EQ(parsed->text(), all);
}

void writeRecord(json::Writer& w) {
  w.BeginObject().Key("id").Int(1).Key("content").String("hi").Key("author").String("ann");
  w.EndObject();
}

TEST(Writer, Layouts) {
  json::Writer compact;
  writeRecord(compact);
  EXPECT_EQ(compact.text(), R"({"id":1,"content":"hi","author":"ann"})");

  json::Writer tabs(json::Layout::Indented("", "\t\t"));
  writeRecord(tabs);
  EXPECT_EQ(tabs.text(), "{\n\t\t\"id\": 1,\n\t\t\"content\": \"hi\",\n\t\t\"author\": \"ann\"\n}");

  json::Writer prefixed(json::Layout::Indented("> ", "-"));
  prefixed.BeginArray().Int(1).BeginArray().Int(2).EndArray().EndArray();
  EXPECT_EQ(prefixed.text(), "[\n> -1,\n> -[\n> --2\n> -]\n> ]");
}

TEST(Writer, NestedValuesTwoSpaces) {
  auto doc =
      json::Parse(R"({"a":[1,{"b":null,"c":true}],"e":{},"f":[],"g":"x","h":-2.5e3,"i":[[]]})");
  ASSERT_TRUE(doc.ok());
  EXPECT_EQ(json::Write(*doc, json::Layout::Indented("", "  ")),
            "{\n"
            "  \"a\": [\n"
            "    1,\n"
            "    {\n"
            "      \"b\": null,\n"
            "      \"c\": true\n"
            "    }\n"
            "  ],\n"
            "  \"e\": {},\n"
            "  \"f\": [],\n"
            "  \"g\": \"x\",\n"
            "  \"h\": -2.5e3,\n"
            "  \"i\": [\n"
            "    []\n"
            "  ]\n"
            "}");
  EXPECT_EQ(json::Write(*doc),
            R"({"a":[1,{"b":null,"c":true}],"e":{},"f":[],"g":"x","h":-2.5e3,"i":[[]]})");
}

TEST(Writer, Scalars) {
  const struct {
    json::Value value;
    std::string_view out;
  } cases[] = {
      {json::Value(), "null"},
      {json::Value::Bool(false), "false"},
      {json::Value::Int(INT64_MIN), "-9223372036854775808"},
      {json::Value::String("<"), R"("\u003c")"},
      {json::Value::Object(), "{}"},
      {json::Value::Array(), "[]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json::Write(c.value), c.out);
    EXPECT_EQ(json::Write(c.value, json::Layout::Indented("", "  ")), c.out);
  }
  json::Writer w;
  w.BeginArray().Uint(UINT64_MAX).Null().EndArray();
  EXPECT_EQ(w.text(), "[18446744073709551615,null]");
}

}  // namespace
