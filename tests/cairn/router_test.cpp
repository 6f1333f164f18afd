#include "cairn/router.hpp"

#include <gtest/gtest.h>

#include "web/path.hpp"

namespace {

std::vector<std::string> segmentsOf(std::string_view path) {
  std::vector<std::string> out;
  for (std::string_view s : cairn::SplitPath(path)) {
    auto decoded = web::PathUnescape(s);
    EXPECT_TRUE(decoded.ok()) << path;
    out.push_back(decoded.ok() ? *decoded : std::string(s));
  }
  return out;
}

TEST(SplitPath, IgnoresOneEmptySegmentAtEachEnd) {
  using V = std::vector<std::string_view>;
  EXPECT_EQ(cairn::SplitPath("/"), V{});
  EXPECT_EQ(cairn::SplitPath(""), V{});
  EXPECT_EQ(cairn::SplitPath("/a/b"), (V{"a", "b"}));
  EXPECT_EQ(cairn::SplitPath("/a/b/"), (V{"a", "b"}));
  EXPECT_EQ(cairn::SplitPath("/a/b//"), (V{"a", "b", ""}));
  EXPECT_EQ(cairn::SplitPath("//a"), (V{"", "a"}));
  EXPECT_EQ(cairn::SplitPath("/a//b"), (V{"a", "", "b"}));
}

// The routes of the post service and its documents, one tree (one method).
class Routes : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* p : {"/v1/post", "/v1/post/:id", "/", "/docs", "/docs/*", "/v1/post/new",
                          "/files/:name/raw"}) {
      auto added = tree_.Add(p, patterns_.size());
      ASSERT_TRUE(added.ok() && *added) << p;
      patterns_.emplace_back(p);
    }
  }
  // The matched pattern and the parameters as "k=v;" text, or "404".
  std::string match(std::string_view path) {
    cairn::Params params;
    auto r = tree_.Match(segmentsOf(path), params);
    if (!r) {
      return "404";
    }
    std::string out = patterns_[*r];
    for (const auto& [k, v] : params.Entries()) {
      out += " " + k + "=" + v;
    }
    return out;
  }
  cairn::RouteTree tree_;
  std::vector<std::string> patterns_;
};

TEST_F(Routes, MatchTheFrameworkRules) {
  struct Case {
    const char* path;
    const char* want;
  } cases[] = {
      {"/", "/"},
      {"/v1/post", "/v1/post"},
      {"/v1/post/", "/v1/post"},
      {"/v1/post//", "404"},
      {"//v1/post", "404"},
      {"/V1/post", "404"},  // case-sensitive
      {"/v1/post/12", "/v1/post/:id :id=12"},
      {"/v1/post/12/", "/v1/post/:id :id=12"},
      {"/v1/post/a%20b", "/v1/post/:id :id=a b"},
      {"/v1/post/a%2Fb", "/v1/post/:id :id=a/b"},  // an escaped slash stays in the segment
      {"/v1/post/12/x", "404"},
      {"/v1/post/new", "/v1/post/new"},  // fixed before parameter
      {"/v1/post.json", "/v1/post :ext=json"},
      {"/v1/post.tar.gz", "404"},  // only the last dot: "post.tar" is no fixed segment
      {"/v1/post/7.json", "/v1/post/:id :id=7.json"},
      {"/v1/post/new.xml", "/v1/post/new :ext=xml"},
      {"/docs", "/docs"},
      {"/docs/", "/docs"},
      {"/docs/post", "/docs/* :splat=post"},
      {"/docs/post/", "/docs/* :splat=post"},
      {"/docs/a/b", "/docs/* :splat=a/b"},
      {"/files/x/raw", "/files/:name/raw :name=x"},
      {"/files/x", "404"},
      {"/nothing", "404"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(match(c.path), c.want) << c.path;
  }
}

TEST_F(Routes, SecondRegistrationKeepsTheFirst) {
  auto again = tree_.Add("/v1/post/:id/", 99);
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(*again);
  EXPECT_EQ(match("/v1/post/3"), "/v1/post/:id :id=3");
}

TEST(RouteTree, AbandonedBranchesLeaveNoParameters) {
  // For "/1/y/z" the fixed "1" is tried first, takes ":b" and fails.
  cairn::RouteTree tree;
  ASSERT_TRUE(tree.Add("/1/:b", 0).ok());
  ASSERT_TRUE(tree.Add("/:a/y/:a", 1).ok());
  cairn::Params params;
  EXPECT_EQ(tree.Match(segmentsOf("/1/y/z"), params), 1u);
  EXPECT_FALSE(params.Has(":b"));
  EXPECT_EQ(params.Get(":a"), "z");  // the later segment's value
  cairn::Params direct;
  EXPECT_EQ(tree.Match(segmentsOf("/1/y"), direct), 0u);
  EXPECT_EQ(direct.Get("b"), "y");
}

TEST(RouteTree, MalformedPatternsAreErrors) {
  cairn::RouteTree tree;
  EXPECT_FALSE(tree.Add("/a/*/b", 0).ok());
  EXPECT_FALSE(tree.Add("/a/:", 0).ok());
  ASSERT_TRUE(tree.Add("/a/:id", 0).ok());
  EXPECT_FALSE(tree.Add("/a/:name/x", 1).ok());  // one parameter name per position
}

TEST(Methods, NineAreKnown) {
  for (std::string_view m :
       {"GET", "POST", "PUT", "DELETE", "PATCH", "OPTIONS", "HEAD", "TRACE", "CONNECT"}) {
    EXPECT_TRUE(cairn::KnownMethod(m)) << m;
  }
  for (std::string_view m : {"PROPFIND", "get", "", "BREW"}) {
    EXPECT_FALSE(cairn::KnownMethod(m)) << m;
  }
}

}  // namespace
