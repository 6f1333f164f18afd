// Dates, ranges, conditional requests and HTML escaping.
#include <gtest/gtest.h>

#include "base/http_date.hpp"
#include "web/html.hpp"
#include "web/range.hpp"

namespace {

using std::chrono::seconds;
using std::chrono::sys_seconds;
using std::chrono::system_clock;

// 1994-11-06 08:49:37 UTC
constexpr sys_seconds kSample{seconds{784111777}};

TEST(HttpDate, FormatsImfFixdate) {
  EXPECT_EQ(base::FormatHttpDate(kSample), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(base::FormatHttpDate(system_clock::time_point{}), "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(base::FormatHttpDate(kSample + std::chrono::milliseconds(999)),
            "Sun, 06 Nov 1994 08:49:37 GMT");
}

TEST(HttpDate, ParsesAllThreeForms) {
  for (const char* text : {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT",
                           "Sun Nov  6 08:49:37 1994", "sun, 06 nov 1994 08:49:37 GMT"}) {
    EXPECT_EQ(base::ParseHttpDate(text), kSample) << text;
  }
  // RFC 850's two-digit years: 69 and later are 19xx, the rest 20xx.
  EXPECT_EQ(base::ParseHttpDate("Thursday, 01-Jan-05 00:00:00 GMT"),
            sys_seconds{seconds{1104537600}});
  EXPECT_EQ(base::ParseHttpDate("Wednesday, 31-Dec-69 23:59:59 GMT"), sys_seconds{seconds{-1}});
  EXPECT_EQ(base::ParseHttpDate("Sunday, 01-Jan-68 00:00:00 GMT"),
            sys_seconds{seconds{3092601600}});
  const std::string roundTrip = base::FormatHttpDate(sys_seconds{seconds{1700000000}});
  EXPECT_EQ(base::ParseHttpDate(roundTrip), sys_seconds{seconds{1700000000}});
  // Years beyond a nanosecond clock's range still round-trip in seconds.
  const auto old = base::ParseHttpDate("Sun, 06 Nov 0994 08:49:37 GMT");
  ASSERT_TRUE(old);
  EXPECT_EQ(base::FormatHttpDate(*old), "Thu, 06 Nov 0994 08:49:37 GMT");
}

TEST(HttpDate, RejectsMalformed) {
  for (const char* bad : {"", "Sun, 06 Nov 1994 08:49:37", "Sun, 06 Nov 1994 08:49:37 UTC",
                          "Sun, 6 Nov 1994 08:49:37 GMT", "Sun, 31 Feb 1994 08:49:37 GMT",
                          "Sun, 06 Nov 1994 24:00:00 GMT", "Xyz, 06 Nov 1994 08:49:37 GMT",
                          "Sun, 06 Nov 1994 08:49:37 GMT ", "1994-11-06T08:49:37Z"}) {
    EXPECT_FALSE(base::ParseHttpDate(bad)) << bad;
  }
}

TEST(ParseRange, SingleRangesAndUnsatisfiable) {
  using Kind = web::RangeDecision::Kind;
  const struct {
    const char* header;
    uint64_t size;
    Kind kind;
    uint64_t start, length;
  } cases[] = {
      {"", 100, Kind::Whole, 0, 0},
      {"items=0-5", 100, Kind::Whole, 0, 0},
      {"bytes=0-9", 100, Kind::Partial, 0, 10},
      {"bytes=90-", 100, Kind::Partial, 90, 10},
      {"bytes=90-500", 100, Kind::Partial, 90, 10},
      {"bytes=-10", 100, Kind::Partial, 90, 10},
      {"bytes=-500", 100, Kind::Partial, 0, 100},
      {"bytes= 5 - 6 ", 100, Kind::Partial, 5, 2},
      {"bytes=99-99", 100, Kind::Partial, 99, 1},
      {"bytes=0-1,5-6", 100, Kind::Whole, 0, 0},
      {"bytes=100-", 100, Kind::Unsatisfiable, 0, 0},
      {"bytes=200-300", 100, Kind::Unsatisfiable, 0, 0},
      {"bytes=-0", 100, Kind::Unsatisfiable, 0, 0},
      {"bytes=0-", 0, Kind::Unsatisfiable, 0, 0},
      {"bytes=5-4", 100, Kind::Unsatisfiable, 0, 0},
      {"bytes=abc", 100, Kind::Unsatisfiable, 0, 0},
      {"bytes=1-x", 100, Kind::Unsatisfiable, 0, 0},
      {"bytes=--5", 100, Kind::Unsatisfiable, 0, 0},
      {"bytes=99999999999999999999-", 100, Kind::Unsatisfiable, 0, 0},
      {"bytes=200-300,0-4", 100, Kind::Partial, 0, 5},
  };
  for (const auto& c : cases) {
    const auto d = web::ParseRange(c.header, c.size);
    EXPECT_EQ(d.kind, c.kind) << c.header;
    if (c.kind == Kind::Partial) {
      EXPECT_EQ(d.range.start, c.start) << c.header;
      EXPECT_EQ(d.range.length, c.length) << c.header;
    }
  }
  EXPECT_EQ(web::ContentRange({90, 10}, 100), "bytes 90-99/100");
  EXPECT_EQ(web::UnsatisfiedContentRange(100), "bytes */100");
}

TEST(Conditional, IfModifiedSinceAndIfRange) {
  const auto modified = system_clock::time_point(kSample) + std::chrono::milliseconds(500);
  const std::string same = base::FormatHttpDate(kSample);
  EXPECT_TRUE(web::NotModifiedSince(same, modified));  // sub-second part ignored
  EXPECT_TRUE(web::NotModifiedSince(base::FormatHttpDate(kSample + seconds(1)), modified));
  EXPECT_FALSE(web::NotModifiedSince(base::FormatHttpDate(kSample - seconds(1)), modified));
  EXPECT_FALSE(web::NotModifiedSince("", modified));
  EXPECT_FALSE(web::NotModifiedSince("yesterday", modified));
  EXPECT_FALSE(web::NotModifiedSince(same, system_clock::time_point{}));

  EXPECT_TRUE(web::IfRangeAllows("", modified));
  EXPECT_TRUE(web::IfRangeAllows(same, modified));
  EXPECT_FALSE(web::IfRangeAllows(base::FormatHttpDate(kSample + seconds(1)), modified));
  EXPECT_FALSE(web::IfRangeAllows("\"etag\"", modified));
}

TEST(HtmlEscape, FiveSpecialCharacters) {
  EXPECT_EQ(web::HtmlEscape(R"(<a href="x">Tom & 'Jerry'</a>)"),
            "&lt;a href=&#34;x&#34;&gt;Tom &amp; &#39;Jerry&#39;&lt;/a&gt;");
  EXPECT_EQ(web::HtmlEscape("plain"), "plain");
}

}  // namespace
