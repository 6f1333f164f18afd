#include "json/parse.hpp"

#include <gtest/gtest.h>

#include "json/write.hpp"

namespace {

using Code = json::ParseError::Code;

TEST(Parse, NotWellFormed) {
  const std::string_view cases[] = {
      "",
      " \n",
      "{",
      R"({"a":1)",
      "[1,]",
      R"({"a":1,})",
      "[1 2]",
      R"({"a" 1})",
      "{1:2}",
      "{'a':1}",
      "01",
      "1.",
      ".5",
      "-",
      "+1",
      "1e",
      "1e+",
      "0x10",
      "tru",
      "nul",
      "nulL",
      "True",
      "NaN",
      "\"abc",
      "\"a\nb\"",
      "\"a\tb\"",
      R"("\x")",
      R"("\u12g4")",
      R"("\u12")",
      "{} x",
      "[1] [2]",
      "\xEF\xBB\xBF{}",
      std::string_view("[1]\0", 4),
      std::string_view("\"a\0b\"", 5),
  };
  for (std::string_view c : cases) {
    auto r = json::Parse(c);
    EXPECT_FALSE(r.ok()) << "accepted: " << c;
    if (!r.ok()) {
      EXPECT_EQ(r.error().code, Code::Syntax) << c;
      EXPECT_FALSE(r.error().message.empty());
    }
  }
}

TEST(Parse, WellFormedRoundTrip) {
  // Compact, canonical input writes back byte for byte.
  const std::string_view cases[] = {
      "null",
      "true",
      "false",
      "0",
      "-0",
      "1.50",
      "-12.5e-3",
      "1E+2",
      "\"\"",
      "[]",
      "{}",
      R"([1,"a",[null,{}]])",
      R"({"b":1,"a":2,"b":3})",  // order and duplicates are kept
      R"({"":{"":[]}})",
  };
  for (std::string_view c : cases) {
    auto r = json::Parse(c);
    ASSERT_TRUE(r.ok()) << c << ": " << r.error().message;
    EXPECT_EQ(json::Write(*r), c);
  }
  auto spaced = json::Parse(" \t\r\n{ \"a\" : [ 1 , 2 ] }\n ");
  ASSERT_TRUE(spaced.ok());
  EXPECT_EQ(json::Write(*spaced), R"({"a":[1,2]})");
}

TEST(Parse, IntegerRange) {
  const struct {
    std::string_view in;
    std::optional<int64_t> out;
  } cases[] = {
      {"7", 7},
      {"-0", 0},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"1.0", std::nullopt},
      {"1e2", std::nullopt},
      {"1E2", std::nullopt},
      {"\"7\"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = json::Parse(c.in);
    ASSERT_TRUE(r.ok()) << c.in;
    EXPECT_EQ(r->int64(), c.out) << c.in;
  }
}

TEST(Parse, StringDecoding) {
  const struct {
    std::string_view in;
    std::string_view out;
  } cases[] = {
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u0041\u00e9\u00E9")", "A\xc3\xa9\xc3\xa9"},
      {R"("\u003c\u0026")", "<&"},
      {R"("a\u0000b")", std::string_view("a\0b", 3)},
      {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
      {R"("\ud800")", "\xef\xbf\xbd"},    // lone high surrogate
      {R"("\udc00x")", "\xef\xbf\xbdx"},  // lone low surrogate
      {R"("\ud800\u0041")",
       "\xef\xbf\xbd"
       "A"},  // high then no low
      {R"("\ud800\ud800\udc00")", "\xef\xbf\xbd\xf0\x90\x80\x80"},
      {"\"caf\xc3\xa9\"", "caf\xc3\xa9"},
      // Invalid UTF-8 is read as U+FFFD, one per byte, as the writer does.
      {"\"a\xffz\"", "a\xef\xbf\xbdz"},
      {"\"\xe6\x97\"", "\xef\xbf\xbd\xef\xbf\xbd"},
      {"\"\xed\xa0\x80\"", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"\"\xc0\xaf\"", "\xef\xbf\xbd\xef\xbf\xbd"},
  };
  for (const auto& c : cases) {
    auto r = json::Parse(c.in);
    ASSERT_TRUE(r.ok()) << c.in << ": " << r.error().message;
    EXPECT_EQ(r->kind(), json::Kind::String);
    EXPECT_EQ(r->text(), c.out) << c.in;
  }
}

TEST(Parse, NestingIsBounded) {
  auto nested = [](size_t depth, char open, std::string_view inner, char close) {
    return std::string(depth, open) + std::string(inner) + std::string(depth, close);
  };
  EXPECT_TRUE(json::Parse(nested(json::kMaxDepth, '[', "1", ']')).ok());
  auto deep = json::Parse(nested(json::kMaxDepth + 1, '[', "", ']'));
  ASSERT_FALSE(deep.ok());
  EXPECT_EQ(deep.error().code, Code::TooDeep);

  std::string objects;
  for (size_t i = 0; i <= json::kMaxDepth; ++i) {
    objects += R"({"a":)";
  }
  EXPECT_EQ(json::Parse(objects).error().code, Code::TooDeep);
  // Far beyond the bound, unterminated: refused without exhausting anything.
  EXPECT_EQ(json::Parse(std::string(1'000'000, '[')).error().code, Code::TooDeep);
}

TEST(ParseFirst, ReadsOnlyTheFirstValue) {
  const struct {
    std::string_view in;
    std::string_view value;  // compact form; empty when it fails
    size_t consumed;
  } cases[] = {
      {R"({"a":1} trailing {junk)", R"({"a":1})", 7},
      {"  [1,2]\n[3]", "[1,2]", 7},
      {"0123", "0", 1},
      {"7", "7", 1},
      {"\"s\"x", "\"s\"", 3},
      {"truex", "true", 4},
  };
  for (const auto& c : cases) {
    size_t consumed = 0;
    auto r = json::ParseFirst(c.in, &consumed);
    ASSERT_TRUE(r.ok()) << c.in << ": " << r.error().message;
    EXPECT_EQ(json::Write(*r), c.value);
    EXPECT_EQ(consumed, c.consumed) << c.in;
  }
}

TEST(ParseFirst, BlankIsNoValueAndBrokenIsSyntax) {
  for (std::string_view blank : {"", " ", "\r\n\t "}) {
    auto r = json::ParseFirst(blank);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code, Code::NoValue);
  }
  for (std::string_view broken : {R"({"a":)", "x", "[1,}", "\xef\xbb\xbf{}"}) {
    auto r = json::ParseFirst(broken);
    ASSERT_FALSE(r.ok()) << broken;
    EXPECT_EQ(r.error().code, Code::Syntax) << broken;
  }
}

}  // namespace
