#include <gtest/gtest.h>

#include "json/parse.hpp"
#include "post/data.hpp"

namespace {

TEST(PostJson, WritesThreeMembersInOrder) {
  EXPECT_EQ(post::ToJson(post::Post{}), R"({"id":0,"content":"","author":""})");
  EXPECT_EQ(post::ToJson(post::Post{-3, "a<b &", "say \"x\""}),
            R"({"id":-3,"content":"a\u003cb \u0026","author":"say \"x\""})");
  EXPECT_EQ(post::ToJson(post::Post{1, "hi", "ann"}, json::Layout::Indented("", "\t\t")),
            "{\n\t\t\"id\": 1,\n\t\t\"content\": \"hi\",\n\t\t\"author\": \"ann\"\n}");
}

TEST(PostJson, ReadsOverARecord) {
  const post::Post start{0, "x", "y"};
  const struct {
    std::string_view doc;
    post::Post want;
    bool ok;
  } cases[] = {
      {R"({"ID":7,"Author":"bo","extra":1})", {7, "x", "bo"}, true},
      {R"({"id":"7","author":"bo"})", {0, "x", "bo"}, false},
      {R"({"author":"bo","content":5})", {0, "x", "bo"}, false},
      {R"({"content":5,"author":"bo"})", {0, "x", "y"}, false},
      {R"({"author":"bo")", {0, "x", "y"}, false},
      {"", {0, "x", "y"}, false},
      {R"({"Content":"c","AUTHOR":"A","iD":9})", {9, "c", "A"}, true},
  };
  for (const auto& c : cases) {
    post::Post p = start;
    EXPECT_EQ(post::ReadJson(c.doc, p).ok(), c.ok) << c.doc;
    EXPECT_EQ(p, c.want) << c.doc;
  }
  // The first value of a body, as a stream decoder takes it.
  post::Post p = start;
  auto first = json::ParseFirst(R"( {"content":"hi"} {"content":"no"})");
  ASSERT_TRUE(first.ok());
  EXPECT_TRUE(post::ReadJson(*first, p).ok());
  EXPECT_EQ(p, (post::Post{0, "hi", "y"}));
}

TEST(PostJson, WrittenRecordsReadBack) {
  const post::Post p{9223372036854775807, "\xe2\x80\xa8<&>\"\\\x01 \xf0\x9f\x98\x80", "\t"};
  post::Post back;
  ASSERT_TRUE(post::ReadJson(post::ToJson(p, json::Layout::Indented("", "\t\t")), back).ok());
  EXPECT_EQ(back, p);
}

}  // namespace
