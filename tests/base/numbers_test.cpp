#include "base/numbers.hpp"

#include <gtest/gtest.h>

#include <limits>

TEST(SaturatingParseInt64, SignsSaturationAndJunk) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  const struct {
    const char* in;
    int64_t out;
  } cases[] = {
      {"7", 7},
      {"+7", 7},
      {"007", 7},
      {"-7", -7},
      {"abc", 0},
      {"", 0},
      {"+", 0},
      {"1.5", 0},
      {"0x10", 0},
      {" 7", 0},
      {"7 ", 0},
      {"9223372036854775807", kMax},
      {"9223372036854775808", kMax},
      {"99999999999999999999", kMax},
      {"-9223372036854775808", kMin},
      {"-99999999999999999999", kMin},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base::SaturatingParseInt64(c.in), c.out) << c.in;
  }
}

TEST(ParseInt64, StrictRejectsOutOfRange) {
  EXPECT_EQ(base::ParseInt64("+12"), 12);
  EXPECT_EQ(base::ParseInt64("012"), 12);
  EXPECT_EQ(base::ParseInt64("-9223372036854775808"), std::numeric_limits<int64_t>::min());
  EXPECT_FALSE(base::ParseInt64("9223372036854775808"));
  EXPECT_FALSE(base::ParseInt64("abc"));
  EXPECT_FALSE(base::ParseInt64(""));
}
