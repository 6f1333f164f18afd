#include "web/path.hpp"

#include <gtest/gtest.h>

namespace {

TEST(Clean, MatchesLexicalRules) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"", "."},
      {"/", "/"},
      {"abc", "abc"},
      {"abc/", "abc"},
      {"a//b", "a/b"},
      {"a/./b", "a/b"},
      {"a/b/..", "a"},
      {"a/..", "."},
      {"../a", "../a"},
      {"../../a/..", "../.."},
      {"/../a", "/a"},
      {"/a/b/../../..", "/"},
      {"/a/../b/./c/", "/b/c"},
      {"./", "."},
      {"/..", "/"},
      {"a/../../b", "../b"},
      {"/abc/def/../ghi", "/abc/ghi"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(web::Clean(c.in), c.out) << c.in;
  }
}

TEST(CleanPath, RootedAndKeepsTrailingSlash) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"", "/"},
      {"post", "/post"},
      {"/post//1", "/post/1"},
      {"/post/./1", "/post/1"},
      {"/post/1/", "/post/1/"},
      {"/post//", "/post/"},
      {"/a/b/..", "/a"},
      {"/a/b/../", "/a/"},
      {"/..", "/"},
      {"/../", "/"},
      {"//", "/"},
      {"/css", "/css"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(web::CleanPath(c.in), c.out) << c.in;
  }
}

TEST(Unescape, PercentAndPlus) {
  EXPECT_EQ(web::PathUnescape("/a%20b+c%2F").value(), "/a b+c/");
  EXPECT_EQ(web::QueryUnescape("a%20b+c").value(), "a b c");
  EXPECT_EQ(web::QueryUnescape("%e2%82%AC").value(), "\xe2\x82\xac");
  for (const char* bad : {"%", "%4", "%zz", "a%g1"}) {
    auto r = web::PathUnescape(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_NE(r.error().message.find("invalid URL escape \"%"), std::string::npos);
  }
  EXPECT_EQ(web::PathUnescape("x%zzy").error().message, "invalid URL escape \"%zz\"");
}

TEST(Escape, RoundTripsAndKeepsWhatEachPlaceAllows) {
  EXPECT_EQ(web::QueryEscape("a b&c=d/é~"), "a+b%26c%3Dd%2F%C3%A9~");
  EXPECT_EQ(web::PathEscape("a b/c;d"), "a%20b%2Fc%3Bd");
  EXPECT_EQ(web::EscapePath("/a b/c?d"), "/a%20b/c%3Fd");
  const std::string all = [] {
    std::string s;
    for (int c = 0; c < 256; ++c) {
      s.push_back(static_cast<char>(c));
    }
    return s;
  }();
  EXPECT_EQ(web::QueryUnescape(web::QueryEscape(all)).value(), all);
  EXPECT_EQ(web::PathUnescape(web::PathEscape(all)).value(), all);
}

TEST(ResolveUnder, NeverLeavesTheRoot) {
  EXPECT_EQ(web::ResolveUnder("public", "/css/site.css").value(), "public/css/site.css");
  EXPECT_EQ(web::ResolveUnder("public", "/../../etc/passwd").value(), "public/etc/passwd");
  EXPECT_EQ(web::ResolveUnder("public", "a/../../b").value(), "public/b");
  EXPECT_EQ(web::ResolveUnder("public", "/").value(), "public");
  EXPECT_FALSE(web::ResolveUnder("public", std::string_view("/a\0b", 4)).ok());
}

}  // namespace
