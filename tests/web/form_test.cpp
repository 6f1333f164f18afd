#include "web/form.hpp"

#include <gtest/gtest.h>

namespace {

TEST(ParseQuery, PairsInOrderWithDecoding) {
  web::Values v;
  ASSERT_TRUE(web::ParseQuery("a=1&b=x+y%21&a=2&&empty=&flag&_method=PUT", v).ok());
  EXPECT_EQ(v.All("a"), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(v.Get("a"), "1");
  EXPECT_EQ(v.Get("b"), "x y!");
  EXPECT_TRUE(v.Has("empty"));
  EXPECT_EQ(v.Get("empty"), "");
  EXPECT_TRUE(v.Has("flag"));
  EXPECT_EQ(v.Get("_method"), "PUT");
  EXPECT_FALSE(v.Has("missing"));
  EXPECT_TRUE(v.All("missing").empty());
}

TEST(ParseQuery, KeepsGoodPairsAndReportsTheFirstBadOne) {
  web::Values v;
  auto status = web::ParseQuery("a=1&b=%zz&c;d=2&e=3", v);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message, "invalid URL escape \"%zz\"");
  EXPECT_EQ(v.Get("a"), "1");
  EXPECT_EQ(v.Get("e"), "3");
  EXPECT_FALSE(v.Has("b"));
  EXPECT_FALSE(v.Has("c"));

  web::Values w;
  EXPECT_EQ(web::ParseQuery("x=1;y=2", w).error().message, "invalid semicolon separator in query");
}

TEST(ReadUrlEncodedForm, BodyWithinLimit) {
  base::StringReader body("tile_size=12&name=a%26b");
  web::Values v;
  ASSERT_TRUE(web::ReadUrlEncodedForm(body, v).ok());
  EXPECT_EQ(v.Get("tile_size"), "12");
  EXPECT_EQ(v.Get("name"), "a&b");

  const std::string big = "a=" + std::string(100, 'x');
  base::StringReader tooBig(big);
  web::Values none;
  auto status = web::ReadUrlEncodedForm(tooBig, none, 50);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message, "form body too large");
  EXPECT_EQ(status.error().code, base::ErrorCode::kTooLarge);  // what callers answer 413 on
  EXPECT_TRUE(none.Empty());
}

TEST(Values, SetAndMerge) {
  web::Values a;
  a.Add("k", "1");
  a.Add("k", "2");
  a.Set("k", "3");
  EXPECT_EQ(a.All("k"), (std::vector<std::string>{"3"}));
  web::Values b;
  b.Add("k", "4");
  b.Add("j", "5");
  a.Merge(b);
  EXPECT_EQ(a.All("k"), (std::vector<std::string>{"3", "4"}));
  EXPECT_EQ(a.Get("j"), "5");
}

}  // namespace
