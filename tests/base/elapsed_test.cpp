#include "base/elapsed.hpp"

#include <gtest/gtest.h>

using namespace std::chrono;

TEST(ElapsedText, LargestFittingUnitWithTrimmedFraction) {
  const struct {
    nanoseconds in;
    const char* out;
  } cases[] = {
      {nanoseconds(0), "0"},
      {nanoseconds(850), "850ns"},
      {nanoseconds(1000), "1\xC2\xB5s"},
      {nanoseconds(12500), "12.5\xC2\xB5s"},
      {nanoseconds(12345), "12.345\xC2\xB5s"},
      {nanoseconds(3000000), "3ms"},
      {nanoseconds(250123456), "250.123456ms"},
      {nanoseconds(250123456789LL % 1000000000LL), "123.456789ms"},
      {milliseconds(1500), "1.5s"},
      {nanoseconds(1234567891), "1.234567891s"},
      {minutes(2) + milliseconds(3250), "2m3.25s"},
      {hours(1) + seconds(5), "1h0m5s"},
      {minutes(1), "1m0s"},
      {nanoseconds(-1500), "-1.5\xC2\xB5s"},
      {nanoseconds(INT64_MIN), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base::ElapsedText(c.in), c.out) << c.in.count();
  }
}
