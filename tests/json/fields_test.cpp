#include "json/fields.hpp"

#include <gtest/gtest.h>

#include "json/parse.hpp"

namespace {

struct Rec {
  int64_t id = 0;
  std::string content = "x";
  std::string author = "y";
  bool operator==(const Rec&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Rec& r) {
  return os << "(" << r.id << ", " << r.content << ", " << r.author << ")";
}

base::Status read(std::string_view doc, Rec& r) {
  const json::Field fields[] = {{"id", &r.id}, {"content", &r.content}, {"author", &r.author}};
  return json::ReadDocument(doc, fields);
}

TEST(ReadDocument, MemberByMemberRules) {
  constexpr int64_t kMin = INT64_MIN;
  const struct {
    std::string_view doc;
    Rec want;  // starting from (0, x, y)
    bool ok;
  } cases[] = {
      {R"({"ID":7,"Author":"bo","extra":1})", {7, "x", "bo"}, true},
      {R"({"id":"7","content":"c"})", {0, "c", "y"}, false},
      {R"({"author":"bo","content":5})", {0, "x", "bo"}, false},
      {R"({"content":5,"author":"bo"})", {0, "x", "y"}, false},
      {R"({"author":"bo","content":5)", {0, "x", "y"}, false},  // no closing brace
      {"", {0, "x", "y"}, false},
      {R"({"id":1} x)", {0, "x", "y"}, false},
      {"[1]", {0, "x", "y"}, false},
      {"null", {0, "x", "y"}, false},
      {R"("id")", {0, "x", "y"}, false},
      {R"({})", {0, "x", "y"}, true},
      {R"({"id":null,"content":null,"author":"z"})", {0, "x", "z"}, true},
      {R"({"id":1,"id":2,"content":"a","CONTENT":"b"})", {2, "b", "y"}, true},
      {R"({"id":-9223372036854775808})", {kMin, "x", "y"}, true},
      {R"({"id":9223372036854775808,"author":"z"})", {0, "x", "z"}, false},
      {R"({"id":1.0,"author":"z"})", {0, "x", "z"}, false},
      {R"({"id":1e2,"author":"z"})", {0, "x", "z"}, false},
      {R"({"id":true,"author":"z"})", {0, "x", "z"}, false},
      {R"({"id":[1],"author":"z"})", {0, "x", "z"}, false},
      {R"({"content":true,"author":"z"})", {0, "x", "z"}, false},
      {R"({"content":{},"author":"z","id":3})", {3, "x", "z"}, false},
      {R"({"content":[],"id":3})", {3, "x", "y"}, false},
      {R"({"content":"a","author":"b","id":4,"content":1.5,"id":5})", {4, "a", "b"}, false},
      {R"({"extra":{"id":5},"ids":6,"i d":7})", {0, "x", "y"}, true},
      {R"({"content":"a\u003cb \"q\" \\ $1;"})", {0, "a<b \"q\" \\ $1;", "y"}, true},
      {R"({"content":"bad \ud800 byte)"
       "\xff\"}",
       {0, "bad \xef\xbf\xbd byte\xef\xbf\xbd", "y"},
       true},
      {R"({"content":"","author":""})", {0, "", ""}, true},
  };
  for (const auto& c : cases) {
    Rec r;
    const auto status = read(c.doc, r);
    EXPECT_EQ(r, c.want) << c.doc;
    EXPECT_EQ(status.ok(), c.ok) << c.doc;
    if (!status.ok()) {
      EXPECT_FALSE(status.error().message.empty());
    }
  }
}

TEST(ReadFields, ExactKeyBeforeCaseInsensitive) {
  // Two fields that differ only in case: an exact name takes its own field,
  // any other spelling takes the first one that matches ignoring case.
  std::string lower;
  std::string upper;
  const json::Field fields[] = {{"name", &lower}, {"Name", &upper}};
  ASSERT_TRUE(json::ReadDocument(R"({"Name":"U","name":"l"})", fields).ok());
  EXPECT_EQ(lower, "l");
  EXPECT_EQ(upper, "U");
  ASSERT_TRUE(json::ReadDocument(R"({"NAME":"both"})", fields).ok());
  EXPECT_EQ(lower, "both");
  EXPECT_EQ(upper, "U");
}

TEST(ReadFields, CapitalisedKeysReadEitherForm) {
  Rec r;
  const json::Field fields[] = {{"Id", &r.id}, {"Content", &r.content}, {"Author", &r.author}};
  ASSERT_TRUE(json::ReadDocument(R"({"content":"hi","author":"ann"})", fields).ok());
  EXPECT_EQ(r, (Rec{0, "hi", "ann"}));
  ASSERT_TRUE(json::ReadDocument(R"({"Id":3,"Content":"c"})", fields).ok());
  EXPECT_EQ(r, (Rec{3, "c", "ann"}));
}

TEST(ReadFields, FirstValueOfAStream) {
  Rec r;
  const json::Field fields[] = {{"id", &r.id}, {"content", &r.content}, {"author", &r.author}};
  auto value = json::ParseFirst(R"({"content":"hi"}{"content":"ignored")");
  ASSERT_TRUE(value.ok());
  ASSERT_TRUE(json::ReadFields(*value, fields).ok());
  EXPECT_EQ(r, (Rec{0, "hi", "y"}));
}

}  // namespace
