#include "base/text.hpp"

#include <gtest/gtest.h>

TEST(Trim, RemovesTheSetAtEachEndOnly) {
  const struct {
    std::string_view text;
    std::string_view set;
    std::string_view start, end, both;
  } cases[] = {
      {" \ta b\t ", base::kSpaceAndTab, "a b\t ", " \ta b", "a b"},
      {"//docs/v1//", "/", "docs/v1//", "//docs/v1", "docs/v1"},
      {"x", " ", "x", "x", "x"},
      {"", " ", "", "", ""},
      {"  \t ", base::kSpaceAndTab, "", "", ""},
      {" \r\n", " ", "\r\n", " \r\n", "\r\n"},  // only the set's characters go
      {" a ", "", " a ", " a ", " a "},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base::TrimStart(c.text, c.set), c.start) << '"' << c.text << '"';
    EXPECT_EQ(base::TrimEnd(c.text, c.set), c.end) << '"' << c.text << '"';
    EXPECT_EQ(base::Trim(c.text, c.set), c.both) << '"' << c.text << '"';
  }
}

// What is left is a view into the text, so callers can keep offsets.
TEST(Trim, ViewsIntoTheText) {
  constexpr std::string_view text = "  key  ";
  EXPECT_EQ(base::Trim(text, " ").data(), text.data() + 2);
  static_assert(base::Trim(" k ", " ") == "k");
}
