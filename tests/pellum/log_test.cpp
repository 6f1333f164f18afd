#include "pellum/log.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "pellum/request_id.hpp"

namespace pellum {
namespace {

using namespace std::chrono_literals;

std::string quotedText(std::string_view text) {
  std::string out;
  AppendQuoted(out, text);
  return out;
}

std::string endLine(std::string_view id, int status, std::chrono::nanoseconds elapsed,
                    bool colour) {
  std::string out;
  AppendEndLine(out, id, status, elapsed, colour);
  return out;
}

TEST(LogTest, UrlIsQuotedWithEscapes) {
  const struct {
    std::string text;
    std::string quoted;
  } cases[] = {
      {"/post/1?a=b", R"("/post/1?a=b")"},
      {R"(/q"\)", R"("/q\"\\")"},
      {"/t\tn\nx\x01\x7f", R"("/t\tn\nx\x01\x7f")"},
      {"/caf\xc3\xa9", "\"/caf\xc3\xa9\""},   // printable non-ASCII stays
      {"/bad\xff\xc3", R"("/bad\xff\xc3")"},  // not UTF-8: byte escapes
      {"/c1\xc2\x85", R"("/c1\u0085")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quotedText(c.text), c.quoted) << c.text;
  }
}

TEST(LogTest, StatusAndElapsedColours) {
  const struct {
    int status;
    std::chrono::nanoseconds elapsed;
    const char* statusColour;
    const char* elapsedColour;
  } cases[] = {
      {101, 1us, "\x1b[34;1m", "\x1b[32m"},   {204, 499ms, "\x1b[32;1m", "\x1b[32m"},
      {301, 500ms, "\x1b[36;1m", "\x1b[33m"}, {404, 4999ms, "\x1b[33;1m", "\x1b[33m"},
      {500, 5s, "\x1b[31;1m", "\x1b[31m"},    {503, 80s, "\x1b[31;1m", "\x1b[31m"},
  };
  for (const auto& c : cases) {
    const std::string line = endLine("id", c.status, c.elapsed, true);
    char digits[8];
    std::snprintf(digits, sizeof digits, "%03d", c.status);
    EXPECT_NE(line.find(std::string(c.statusColour) + digits + "\x1b[0m in "), std::string::npos)
        << line;
    EXPECT_NE(line.find(std::string(" in ") + c.elapsedColour), std::string::npos) << line;
    EXPECT_EQ(endLine("id", c.status, c.elapsed, false).find('\x1b'), std::string::npos);
  }
  EXPECT_EQ(endLine("x", 7, 1500us, false), "[x] Returning 007 in 1.5ms");
}

TEST(RequestIdTest, PrefixIsHostSlashTenBase64CharactersWithoutPlusOrSlash) {
  // A source whose first draws leave fewer than ten characters once '+'
  // and '/' are gone: bytes 0xFB 0xEF 0xBE encode as "++++" / "//" runs.
  int draws = 0;
  auto source = [&](unsigned char* buffer, size_t size) -> base::Status {
    ++draws;
    for (size_t i = 0; i < size; ++i) {
      buffer[i] = draws < 3 ? (i % 3 == 0   ? 0xFB
                               : i % 3 == 1 ? 0xEF
                                            : 0xBE)
                            : static_cast<unsigned char>(i * 37 + 1);
    }
    return {};
  };
  auto prefix = MakeIdPrefix("myhost", source);
  ASSERT_TRUE(prefix.ok());
  EXPECT_EQ(draws, 3);
  ASSERT_EQ(prefix->size(), std::string("myhost/").size() + 10);
  EXPECT_EQ(prefix->rfind("myhost/", 0), 0U);
  EXPECT_EQ(prefix->find_first_of("+=", 7), std::string::npos);
  EXPECT_EQ(prefix->find('/', 7), std::string::npos);

  auto real = MakeIdPrefix(HostName());
  ASSERT_TRUE(real.ok());
  EXPECT_NE(*real, *MakeIdPrefix(HostName()));  // drawn afresh each time
  EXPECT_FALSE(HostName().empty());

  EXPECT_EQ(FormatRequestId("h/abc", 1), "h/abc-000001");
  EXPECT_EQ(FormatRequestId("h/abc", 1234567), "h/abc-1234567");
}

TEST(RequestIdTest, FailingRandomSourceIsAnError) {
  auto prefix = MakeIdPrefix(
      "h", [](unsigned char*, size_t) -> base::Status { return base::Error{"no entropy"}; });
  ASSERT_FALSE(prefix.ok());
  EXPECT_EQ(prefix.error().message, "no entropy");
}

}  // namespace
}  // namespace pellum
