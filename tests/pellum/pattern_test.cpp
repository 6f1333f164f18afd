#include "pellum/pattern.hpp"

#include <gtest/gtest.h>

namespace pellum {
namespace {

TEST(PatternTest, MatchesLiteralsAndParameters) {
  const struct {
    const char* pattern;
    const char* path;
    bool matches;
    Params params;
  } cases[] = {
      {"/post/:id", "/post/7", true, {{"id", "7"}}},
      {"/post/:id",
       "/post/abc.json",
       true,
       {{"id", "abc.json"}}},                // '.' ends only a name followed by '.'
      {"/post/:id", "/post/", false, {}},    // empty value
      {"/post/:id", "/post/1/", false, {}},  // '/' never inside a value
      {"/post/:id", "/post/1/x", false, {}},
      {"/post/:id", "/posts/1", false, {}},
      {"/post/:id", "/post", false, {}},
      {"/post", "/post", true, {}},
      {"/post", "/post/", false, {}},
      {"/post", "/posts", false, {}},
      {"/post", "/pos", false, {}},
      {"/a/:x.:y", "/a/file.txt", true, {{"x", "file"}, {"y", "txt"}}},
      {"/a/:x.:y", "/a/file", false, {}},
      {"/a/:x.:y", "/a/f.g.h", true, {{"x", "f"}, {"y", "g.h"}}},  // the last one stops only at '/'
      {"/a/:x;:y,:z", "/a/1;2,3", true, {{"x", "1"}, {"y", "2"}, {"z", "3"}}},
      {"/a/:x/end", "/a/v/end", true, {{"x", "v"}}},
      {"/a/:x/end", "/a/v/ends", false, {}},
      {"/time:now", "/time:now", true, {}},  // a colon after a letter is literal text
      {"/u/:name", "/u/caf\xc3\xa9", true, {{"name", "caf\xc3\xa9"}}},
  };
  for (const auto& c : cases) {
    Params params;
    EXPECT_EQ(Pattern(c.pattern).Match(c.path, &params), c.matches) << c.pattern << " " << c.path;
    EXPECT_EQ(params, c.params) << c.pattern << " " << c.path;
  }
}

TEST(PatternTest, FailedMatchLeavesEarlierParametersAlone) {
  Params params{{"keep", "me"}};
  EXPECT_FALSE(Pattern("/a/:x/b").Match("/a/1/c", &params));
  EXPECT_EQ(params, (Params{{"keep", "me"}}));
}

}  // namespace
}  // namespace pellum
