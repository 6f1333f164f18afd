// The JSON form of the model: capitalised keys out, either form in.
#include <gtest/gtest.h>

#include "json/write.hpp"
#include "models/post.hpp"

namespace {

TEST(PostsJson, WritesIdContentAuthorInOrder) {
  const models::Posts p{12, "a<b & \"c\"", "ann"};
  EXPECT_EQ(json::Write(models::ToJson(p)),
            R"({"Id":12,"Content":"a\u003cb \u0026 \"c\"","Author":"ann"})");
  EXPECT_EQ(json::Write(models::ToJson(models::Posts{})), R"({"Id":0,"Content":"","Author":""})");
}

TEST(PostsJson, ReadsEitherKeyForm) {
  struct Case {
    const char* body;
    models::Posts want;
    bool ok;
  };
  const Case cases[] = {
      {R"({"Content":"hi","Author":"ann"})", {0, "hi", "ann"}, true},
      {R"({"content":"hi","author":"ann"})", {0, "hi", "ann"}, true},
      {R"({"ID":7,"AUTHOR":"bo","extra":1})", {7, "x", "bo"}, true},
      {R"({"Id":"7","Author":"bo"})", {0, "x", "bo"}, false},
      {R"({"author":"bo","content":5,"id":9})", {0, "x", "bo"}, false},
      {R"({"Content":"hi")", {0, "x", "y"}, false},
      {"", {0, "x", "y"}, false},
      {R"({"Content":null,"Id":3})", {3, "x", "y"}, true},
  };
  for (const Case& c : cases) {
    models::Posts p{0, "x", "y"};
    EXPECT_EQ(models::ReadJson(c.body, p).ok(), c.ok) << c.body;
    EXPECT_EQ(p.Id, c.want.Id) << c.body;
    EXPECT_EQ(p.Content, c.want.Content) << c.body;
    EXPECT_EQ(p.Author, c.want.Author) << c.body;
  }
}

}  // namespace
