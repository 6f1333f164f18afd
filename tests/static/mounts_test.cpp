// Directories mounted at URL prefixes: which mount answers, what a
// directory gets, and what is refused (with the reason a log line needs).
#include "static/mounts.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "static/listing.hpp"
#include "static/open_files.hpp"
#include "testkit.hpp"

namespace fs = std::filesystem;

namespace {

using Kind = staticfiles::MountResult::Kind;

void writeFile(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

constexpr std::string_view kEverywhere[] = {"/favicon.ico", "/robots.txt"};

class MountsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path root(dir_.path());
    writeFile(root / "static" / "css" / "site.css", "body{}");
    writeFile(root / "static" / "docs" / "index.html", "<p>docs</p>");
    writeFile(root / "static" / "list" / "b&.txt", "b");
    writeFile(root / "static" / "list" / "a b" / "x", "x");
    writeFile(root / "swagger" / "robots.txt", "robots");
    writeFile(root / "deeper" / "site.css", "deeper");
    ASSERT_EQ(::mkfifo((root / "static" / "fifo").c_str(), 0600), 0);
    mounts_ = {{"/static", (root / "static").string()},
               {"/swagger", (root / "swagger").string()},
               {"/static/css", (root / "deeper").string()}};
  }
  staticfiles::MountResult get(const std::string& target, bool list,
                               const std::string& method = "GET") {
    auto request = http::Request::Make(method, target);
    writer_ = http::ResponseWriter();
    const staticfiles::MountOptions options{.listDirectories = list, .everywhere = kEverywhere};
    return staticfiles::ServeFromMounts(request, writer_, mounts_, options);
  }
  fs::path root() const { return fs::path(dir_.path()) / "static"; }

  testkit::TempDir dir_;
  std::vector<staticfiles::Mount> mounts_;
  http::ResponseWriter writer_;
};

TEST_F(MountsTest, ThePathPicksTheMount) {
  struct Case {
    const char* method;
    const char* target;
    Kind kind;
    const char* body;  // when served
  };
  const Case cases[] = {
      {"GET", "/static/css/site.css", Kind::kServed, "deeper"},  // the longest prefix
      {"GET", "/static/docs/index.html", Kind::kServed, "<p>docs</p>"},
      {"GET", "/static/docs/../css//site.css", Kind::kServed, "deeper"},  // cleaned first
      {"GET", "/static/%64ocs/index.html", Kind::kServed, "<p>docs</p>"},
      {"HEAD", "/static/docs/index.html", Kind::kServed, ""},
      {"GET", "/robots.txt", Kind::kServed, "robots"},  // in any mount's directory
      {"GET", "/swagger/robots.txt", Kind::kServed, "robots"},
      {"GET", "/staticx/css/site.css", Kind::kPassed, nullptr},  // the prefix is a whole segment
      {"GET", "/other", Kind::kPassed, nullptr},
      {"GET", "/static/%zz", Kind::kPassed, nullptr},  // left to routing
      {"POST", "/static/docs/index.html", Kind::kPassed, nullptr},
      {"GET", "/static/none.js", Kind::kNotFound, nullptr},
      {"GET", "/favicon.ico", Kind::kNotFound, nullptr},
      {"GET", "/static/css/", Kind::kForbidden, nullptr},  // no listings
      {"GET", "/static/fifo", Kind::kForbidden, nullptr},  // not a regular file
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    const auto result = get(c.target, false, c.method);
    EXPECT_EQ(result.kind, c.kind);
    if (c.body != nullptr) {
      EXPECT_EQ(writer_.Body(), c.body);
    } else {
      EXPECT_FALSE(writer_.HeaderWritten());  // the caller answers
    }
  }
}

TEST_F(MountsTest, RefusalsSayWhatWasLookedForAndWhy) {
  const fs::path root(dir_.path());
  struct Case {
    const char* target;
    fs::path file;  // empty: not looked at
    const char* why;
  };
  const Case cases[] = {
      {"/favicon.ico", "favicon.ico", "not in any static directory"},
      {"/static/none.js", root / "static" / "none.js", "No such file or directory"},
      {"/static/nul%00", {}, "outside the static directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const auto result = get(c.target, false);
    ASSERT_EQ(result.kind, Kind::kNotFound);
    if (!c.file.empty()) {
      EXPECT_EQ(result.file, c.file);
    }
    EXPECT_EQ(result.why, c.why);
  }
}

TEST_F(MountsTest, DirectoriesRedirectThenIndexOrList) {
  auto redirect = get("/static/list?sort=name&x=<1>", true);
  EXPECT_EQ(redirect.kind, Kind::kServed);
  EXPECT_EQ(writer_.Status(), 302);
  EXPECT_EQ(writer_.Header().Get("Location"), "/static/list/?sort=name&x=<1>");
  EXPECT_EQ(writer_.Header().Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(writer_.Body(), "<a href=\"/static/list/?sort=name&amp;x=&lt;1&gt;\">Found</a>.\n");
  EXPECT_EQ(writer_.Header().Get("Content-Length"), std::to_string(writer_.Body().size()));

  get("/static/list/a%20b", true);  // the Location is escaped again
  EXPECT_EQ(writer_.Header().Get("Location"), "/static/list/a%20b/");

  get("/static/docs/", true);
  EXPECT_EQ(writer_.Body(), "<p>docs</p>");

  EXPECT_EQ(get("/static/list/", true).kind, Kind::kServed);
  EXPECT_EQ(writer_.Status(), 200);
  EXPECT_EQ(writer_.Body(), staticfiles::ListingPage("/static/list/", root() / "list"));
}

// Every way a mount serves a file hands the cache on: a file under a
// prefix, one looked for in every mount, a directory's index.html.
TEST_F(MountsTest, LargeFilesShareTheirDescriptor) {
  const fs::path root(dir_.path());
  const std::string large(size_t{100} * 1024, 'L');
  writeFile(root / "static" / "big.bin", large);
  writeFile(root / "swagger" / "favicon.ico", large);
  writeFile(root / "static" / "big" / "index.html", large);
  staticfiles::OpenFiles openFiles;
  const staticfiles::MountOptions options{
      .listDirectories = true, .everywhere = kEverywhere, .openFiles = &openFiles};
  for (const char* target : {"/static/big.bin", "/favicon.ico", "/static/big/"}) {
    SCOPED_TRACE(target);
    auto request = http::Request::Make("GET", target);
    http::ResponseWriter first;
    http::ResponseWriter second;
    ASSERT_EQ(staticfiles::ServeFromMounts(request, first, mounts_, options).kind, Kind::kServed);
    ASSERT_EQ(staticfiles::ServeFromMounts(request, second, mounts_, options).kind, Kind::kServed);
    EXPECT_GE(first.File().fd, 0);
    EXPECT_EQ(first.File().fd, second.File().fd);
    EXPECT_EQ(openFiles.Size(), 1U);
  }
}

TEST(ListingPage, EntriesSortedEscapedAndDirectoriesMarked) {
  testkit::TempDir dir;
  const fs::path root(dir.path());
  writeFile(root / "b&.txt", "b");
  writeFile(root / "a b" / "x", "x");
  writeFile(root / "<c>", "c");
  EXPECT_EQ(staticfiles::ListingPage("/files/<x>/", root),
            "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
            "<title>Index of /files/&lt;x&gt;/</title>\n</head>\n<body>\n"
            "<h1>Index of /files/&lt;x&gt;/</h1>\n<pre>\n"
            "<a href=\"%3Cc%3E\">&lt;c&gt;</a>\n"
            "<a href=\"a%20b/\">a b/</a>\n"
            "<a href=\"b&amp;.txt\">b&amp;.txt</a>\n"
            "</pre>\n</body>\n</html>\n");
}

}  // namespace
