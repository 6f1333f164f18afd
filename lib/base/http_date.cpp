#include "base/http_date.hpp"

#include <array>
#include <cstdio>

#include "base/text.hpp"

namespace base {
namespace {

constexpr std::array<std::string_view, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> kLongDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                       "Thursday", "Friday", "Saturday"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// A cursor over the text; every step fails once anything does not match.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}

  bool Literal(std::string_view lit) {
    if (!ok_ || text_.substr(pos_, lit.size()) != lit) {
      return fail();
    }
    pos_ += lit.size();
    return true;
  }

  // `width` digits; a leading space instead of a digit when `padded`.
  int Number(size_t width, bool padded = false) {
    if (!ok_ || pos_ + width > text_.size()) {
      fail();
      return 0;
    }
    int value = 0;
    for (size_t i = 0; i < width; ++i) {
      const char c = text_[pos_ + i];
      if (padded && i == 0 && c == ' ' && width > 1) {
        continue;
      }
      if (c < '0' || c > '9') {
        fail();
        return 0;
      }
      value = value * 10 + (c - '0');
    }
    pos_ += width;
    return value;
  }

  // One of `names` (without regard to case); its index.
  template <size_t N>
  int Name(const std::array<std::string_view, N>& names) {
    if (ok_) {
      for (size_t i = 0; i < N; ++i) {
        if (EqualsIgnoreCase(text_.substr(pos_, names[i].size()), names[i])) {
          pos_ += names[i].size();
          return static_cast<int>(i);
        }
      }
    }
    fail();
    return 0;
  }

  bool Done() const { return ok_ && pos_ == text_.size(); }

 private:
  bool fail() {
    ok_ = false;
    return false;
  }

  std::string_view text_;
  size_t pos_ = 0;
  bool ok_ = true;
};

struct Fields {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};

void scanTime(Scanner& s, Fields& f) {
  f.hour = s.Number(2);
  s.Literal(":");
  f.minute = s.Number(2);
  s.Literal(":");
  f.second = s.Number(2);
}

std::optional<std::chrono::sys_seconds> toTime(const Fields& f) {
  using namespace std::chrono;
  const year_month_day date{year{f.year}, month{static_cast<unsigned>(f.month)},
                            day{static_cast<unsigned>(f.day)}};
  // A leap second (:60) is accepted as the last second of its minute.
  if (!date.ok() || f.hour > 23 || f.minute > 59 || f.second > 60) {
    return std::nullopt;
  }
  return sys_days{date} + hours{f.hour} + minutes{f.minute} + seconds{std::min(f.second, 59)};
}

// The two forms that begin with the day of the week and a comma: IMF-fixdate
// "Sun, 06 Nov 1994 08:49:37 GMT" and RFC 850 "Sunday, 06-Nov-94 08:49:37 GMT".
struct DayFirstForm {
  const std::array<std::string_view, 7>* dayNames;
  std::string_view separator;  // between the day, the month and the year
  size_t yearDigits;           // two: years 69 to 99 are 19xx, the others 20xx
};

constexpr DayFirstForm kImfFixdate{&kDays, " ", 4};
constexpr DayFirstForm kRfc850{&kLongDays, "-", 2};

std::optional<std::chrono::sys_seconds> parseDayFirst(std::string_view text,
                                                      const DayFirstForm& form) {
  Scanner s(text);
  Fields f;
  s.Name(*form.dayNames);
  s.Literal(", ");
  f.day = s.Number(2);
  s.Literal(form.separator);
  f.month = s.Name(kMonths) + 1;
  s.Literal(form.separator);
  f.year = s.Number(form.yearDigits);
  if (form.yearDigits == 2) {
    f.year += f.year >= 69 ? 1900 : 2000;
  }
  s.Literal(" ");
  scanTime(s, f);
  s.Literal(" GMT");
  return s.Done() ? toTime(f) : std::nullopt;
}

std::optional<std::chrono::sys_seconds> parseAsctime(std::string_view text) {
  Scanner s(text);
  Fields f;
  s.Name(kDays);
  s.Literal(" ");
  f.month = s.Name(kMonths) + 1;
  s.Literal(" ");
  f.day = s.Number(2, true);
  s.Literal(" ");
  scanTime(s, f);
  s.Literal(" ");
  f.year = s.Number(4);
  return s.Done() ? toTime(f) : std::nullopt;
}

}  // namespace

std::string FormatHttpDate(std::chrono::system_clock::time_point time) {
  return FormatHttpDate(std::chrono::floor<std::chrono::seconds>(time));
}

std::string FormatHttpDate(std::chrono::sys_seconds secs) {
  using namespace std::chrono;
  const auto daysSinceEpoch = floor<days>(secs);
  const year_month_day date{daysSinceEpoch};
  const hh_mm_ss clock{secs - daysSinceEpoch};
  const weekday wd{daysSinceEpoch};
  char buffer[40];
  std::snprintf(
      buffer, sizeof buffer, "%s, %02u %s %04d %02d:%02d:%02d GMT", kDays[wd.c_encoding()].data(),
      static_cast<unsigned>(date.day()), kMonths[static_cast<unsigned>(date.month()) - 1].data(),
      static_cast<int>(date.year()), static_cast<int>(clock.hours().count()),
      static_cast<int>(clock.minutes().count()), static_cast<int>(clock.seconds().count()));
  return buffer;
}

std::optional<std::chrono::sys_seconds> ParseHttpDate(std::string_view text) {
  if (auto t = parseDayFirst(text, kImfFixdate)) {
    return t;
  }
  if (auto t = parseDayFirst(text, kRfc850)) {
    return t;
  }
  return parseAsctime(text);
}

}  // namespace base
