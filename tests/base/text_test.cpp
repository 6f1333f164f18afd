#include "base/text.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>

#include "base/log_text.hpp"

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

// What reaches a log line from outside cannot end the line, forge another or
// drive a terminal; printable text, UTF-8 included, reads as it came.
TEST(EscapeForLog, ControlCharactersAreEscapedAndTheRestKept) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"/post/1", "/post/1"},
      {"/post/1\x1b[31mRED\r\nFAKE", "/post/1\\x1b[31mRED\\r\\nFAKE"},
      {std::string("a\0b", 3), "a\\x00b"},
      {"tab\there\x7f", "tab\\there\\x7f"},
      {"back\\slash \"quoted\"", "back\\slash \"quoted\""},
      {"caf\xc3\xa9 \xe2\x82\xac", "caf\xc3\xa9 \xe2\x82\xac"},
      {"csi \xc2\x9b"
       "31m nel \xc2\x85",
       "csi \\u009b31m nel \\u0085"},
      {"nbsp \xc2\xa0", "nbsp \xc2\xa0"},
      {"bad \xff\xc3", "bad \\xff\\xc3"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base::EscapeForLog(c.in), c.out) << c.out;
  }
}

TEST(LogTimeStamp, LocalTimeWithTheFractionCutToItsDigits) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  using namespace std::chrono_literals;
  // 2021-03-04 05:06:07.000089 UTC
  const auto when = std::chrono::system_clock::time_point(1614834367s + 89us);
  const struct {
    std::chrono::microseconds later;
    int digits;
    const char* stamp;
  } cases[] = {
      {0us, 6, "2021/03/04 05:06:07.000089 "},
      {999910us, 6, "2021/03/04 05:06:07.999999 "},
      {999911us, 6, "2021/03/04 05:06:08.000000 "},
      {999910us, 3, "2021/03/04 05:06:07.999 "},  // cut, not rounded
      {123000us, 3, "2021/03/04 05:06:07.123 "},
  };
  for (const auto& c : cases) {
    std::string out = "x ";
    base::AppendLogTimeStamp(out, when + c.later, c.digits);
    EXPECT_EQ(out, std::string("x ") + c.stamp) << c.later.count();
  }
}
