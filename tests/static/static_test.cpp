// The static-file responder: one file's headers and ranges, and the lookup
// of request paths inside a root directory.
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "static/directory.hpp"
#include "static/file.hpp"
#include "static/open_files.hpp"
#include "static/resolve.hpp"
#include "testkit.hpp"

namespace fs = std::filesystem;

namespace {

// The whole body of a collected response, the file part read in.
std::string collectBody(const http::ResponseWriter& writer) {
  std::string out = writer.Body();
  const auto file = writer.File();
  uint64_t offset = file.offset;
  uint64_t left = file.length;
  char chunk[16384];
  while (left > 0) {
    const ssize_t n =
        ::pread(file.fd, chunk, std::min<uint64_t>(left, sizeof chunk), static_cast<off_t>(offset));
    if (n <= 0) {
      break;
    }
    out.append(chunk, static_cast<size_t>(n));
    offset += static_cast<uint64_t>(n);
    left -= static_cast<uint64_t>(n);
  }
  return out;
}

void writeFile(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// Fixes the modification time so that dates in the answers are known.
void setModified(const fs::path& path, time_t seconds) {
  const struct timeval times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimes(path.c_str(), times), 0);
}

http::ResponseWriter serve(const fs::path& path, const std::string& method = "GET",
                           http::Headers headers = {}) {
  auto request = http::Request::Make(method, "/x", std::move(headers));
  http::ResponseWriter writer;
  EXPECT_EQ(staticfiles::ServeFile(request, writer, path), staticfiles::FileOutcome::kServed);
  return writer;
}

http::Headers with(const std::string& name, const std::string& value) {
  http::Headers h;
  h.Add(name, value);
  return h;
}

constexpr time_t kMtime = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT
const char* const kMtimeText = "Sun, 06 Nov 1994 08:49:37 GMT";

class ServeFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    file_ = fs::path(dir_.path()) / "digits.txt";
    writeFile(file_, "0123456789");
    setModified(file_, kMtime);
  }
  testkit::TempDir dir_;
  fs::path file_;
};

TEST_F(ServeFileTest, WholeFileWithTypeDateAndRanges) {
  auto w = serve(file_);
  EXPECT_EQ(w.Status(), 200);
  EXPECT_EQ(w.Body(), "0123456789");
  EXPECT_EQ(w.Header().Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.Header().Get("Last-Modified"), kMtimeText);
  EXPECT_EQ(w.Header().Get("Accept-Ranges"), "bytes");
}

// A large file is not read into memory: the response carries the open file
// and the range to send, and HEAD still reports the length.
TEST_F(ServeFileTest, LargeFilesAreSentFromTheFile) {
  std::string content(size_t{300} * 1024, 'x');
  for (size_t i = 0; i < content.size(); i += 997) {
    content[i] = static_cast<char>('a' + i % 26);
  }
  const auto big = fs::path(dir_.path()) / "big.bin";
  writeFile(big, content);
  auto whole = serve(big);
  EXPECT_EQ(whole.Status(), 200);
  EXPECT_EQ(whole.Body(), "");
  EXPECT_EQ(whole.File().length, content.size());
  EXPECT_EQ(collectBody(whole), content);

  auto part = serve(big, "GET", with("Range", "bytes=100000-299999"));
  EXPECT_EQ(part.Status(), 206);
  EXPECT_EQ(part.Header().Get("Content-Range"),
            "bytes 100000-299999/" + std::to_string(content.size()));
  EXPECT_EQ(collectBody(part), content.substr(100000, 200000));

  auto head = serve(big, "HEAD");
  EXPECT_EQ(head.Header().Get("Content-Length"), std::to_string(content.size()));
  EXPECT_EQ(head.File().length, 0U);
}

TEST_F(ServeFileTest, ConditionalRequests) {
  struct Case {
    const char* name;
    http::Headers headers;
    int status;
  };
  const Case cases[] = {
      {"same time", with("If-Modified-Since", kMtimeText), 304},
      {"later", with("If-Modified-Since", "Mon, 07 Nov 1994 08:49:37 GMT"), 304},
      {"earlier", with("If-Modified-Since", "Sat, 05 Nov 1994 08:49:37 GMT"), 200},
      {"not a date", with("If-Modified-Since", "yesterday"), 200},
      {"If-None-Match wins",
       [] {
         auto h = with("If-Modified-Since", kMtimeText);
         h.Add("If-None-Match", "\"x\"");
         return h;
       }(),
       200},
  };
  for (const auto& c : cases) {
    auto w = serve(file_, "GET", c.headers);
    EXPECT_EQ(w.Status(), c.status) << c.name;
    if (c.status == 304) {
      EXPECT_EQ(w.Body(), "") << c.name;
      EXPECT_FALSE(w.Header().Has("Content-Type")) << c.name;
    }
  }
}

TEST_F(ServeFileTest, ByteRanges) {
  struct Case {
    const char* range;
    int status;
    const char* body;
    const char* contentRange;
  };
  const Case cases[] = {
      {"bytes=2-4", 206, "234", "bytes 2-4/10"}, {"bytes=7-", 206, "789", "bytes 7-9/10"},
      {"bytes=-2", 206, "89", "bytes 8-9/10"},   {"bytes=5-100", 206, "56789", "bytes 5-9/10"},
      {"bytes=0-1,4-5", 200, "0123456789", ""},  // several ranges: answered whole
      {"bytes=10-", 416, nullptr, "bytes */10"}, {"bytes=x-y", 416, nullptr, "bytes */10"},
  };
  for (const auto& c : cases) {
    auto w = serve(file_, "GET", with("Range", c.range));
    EXPECT_EQ(w.Status(), c.status) << c.range;
    if (c.body) {
      EXPECT_EQ(w.Body(), c.body) << c.range;
    }
    EXPECT_EQ(w.Header().Get("Content-Range"), c.contentRange) << c.range;
  }
  // A range whose If-Range names another time gets the whole file.
  auto h = with("Range", "bytes=2-4");
  h.Add("If-Range", "Mon, 07 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(serve(file_, "GET", h).Status(), 200);
}

TEST_F(ServeFileTest, HeadCarriesTheLengthButNoContent) {
  auto w = serve(file_, "HEAD");
  EXPECT_EQ(w.Status(), 200);
  EXPECT_EQ(w.Body(), "");
  EXPECT_EQ(w.Header().Get("Content-Length"), "10");
  auto r = serve(file_, "HEAD", with("Range", "bytes=1-3"));
  EXPECT_EQ(r.Status(), 206);
  EXPECT_EQ(r.Header().Get("Content-Length"), "3");
}

TEST_F(ServeFileTest, ContentTypeByExtensionThenByContent) {
  struct Case {
    const char* name;
    std::string content;
    const char* type;
  };
  const Case cases[] = {
      {"page.html", "plain words", "text/html; charset=utf-8"},
      {"STYLE.CSS", "", "text/css; charset=utf-8"},
      {"noext", "<!DOCTYPE html><p>hi", "text/html; charset=utf-8"},
      {"blob.unknownext", std::string("\x89PNG\r\n\x1a\n\0\0", 10), "image/png"},
      {"bytes", std::string("\x01\x02\x03", 3), "application/octet-stream"},
  };
  for (const auto& c : cases) {
    const auto path = fs::path(dir_.path()) / c.name;
    writeFile(path, c.content);
    EXPECT_EQ(serve(path).Header().Get("Content-Type"), c.type) << c.name;
  }
  // A type set by the caller is kept.
  auto request = http::Request::Make("GET", "/x");
  http::ResponseWriter writer;
  writer.Header().Set("Content-Type", "application/x-custom");
  ASSERT_EQ(staticfiles::ServeFile(request, writer, file_), staticfiles::FileOutcome::kServed);
  EXPECT_EQ(writer.Header().Get("Content-Type"), "application/x-custom");
}

TEST_F(ServeFileTest, OnlyRegularFilesAreServed) {
  auto request = http::Request::Make("GET", "/x");
  http::ResponseWriter writer;
  EXPECT_EQ(staticfiles::ServeFile(request, writer, fs::path(dir_.path()) / "nothing"),
            staticfiles::FileOutcome::kMissing);
  EXPECT_EQ(staticfiles::ServeFile(request, writer, dir_.path()),
            staticfiles::FileOutcome::kNotRegular);
  // A FIFO with no writer would block a plain open for ever.
  const auto fifo = fs::path(dir_.path()) / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(staticfiles::ServeFile(request, writer, fifo), staticfiles::FileOutcome::kNotRegular);
  EXPECT_FALSE(writer.HeaderWritten());
}

TEST(ResolveTest, StaysInsideTheRoot) {
  testkit::TempDir dir;
  const fs::path root = fs::path(dir.path()) / "public";
  writeFile(root / "a" / "b.txt", "b");
  writeFile(fs::path(dir.path()) / "secret.txt", "s");
  fs::create_symlink(fs::path(dir.path()) / "secret.txt", root / "out.txt");
  fs::create_symlink(root / "a" / "b.txt", root / "in.txt");
  using Code = base::ErrorCode;
  struct Case {
    std::string url;
    const char* expected;  // relative to root; nullptr = refused
    Code why = Code::kFailed;
  };
  const Case cases[] = {
      {"/a/b.txt", "a/b.txt"},
      {"/../secret.txt", "secret.txt"},  // climbs no higher than the root
      {"/a/../../../secret.txt", "secret.txt"},
      {"//a//./b.txt", "a/b.txt"},
      {"/", ""},
      {"/in.txt", "in.txt"},
      {"/missing.txt", "missing.txt"},       // the caller's open finds nothing
      {"/out.txt", nullptr, Code::kDenied},  // a link leading out of the root
      {std::string("/nul\0x", 6), nullptr, Code::kInvalid},
  };
  for (const auto& c : cases) {
    const auto& url = c.url;
    auto resolved = staticfiles::Resolve(root, url);
    if (c.expected == nullptr) {
      ASSERT_FALSE(resolved.ok()) << url;
      EXPECT_EQ(resolved.error().code, c.why) << url << ": " << resolved.error().message;
    } else {
      ASSERT_TRUE(resolved.ok()) << url << ": " << resolved.error().message;
      EXPECT_EQ(*resolved, *c.expected ? root / c.expected : root) << url;
    }
  }
  // Without confinement the link is followed.
  EXPECT_TRUE(staticfiles::Resolve(root, "/out.txt", {.confineSymlinks = false}).ok());
}

constexpr size_t kKiB = 1024;

// Open descriptors of this process (the listing's own included, which is
// the same on every call).
size_t openDescriptors() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    ++n;
  }
  return n;
}

// Content above the size that is read into the response, distinct per
// offset and per `seed`, so a wrong file or offset shows.
std::string largeContent(size_t size, char seed) {
  std::string content(size, seed);
  for (size_t i = 0; i < content.size(); i += 997) {
    content[i] = static_cast<char>('a' + (i + static_cast<size_t>(seed)) % 26);
  }
  return content;
}

http::ResponseWriter serveShared(const fs::path& path, staticfiles::OpenFiles& openFiles,
                                 http::Headers headers = {}) {
  auto request = http::Request::Make("GET", "/x", std::move(headers));
  http::ResponseWriter writer;
  EXPECT_EQ(staticfiles::ServeFile(request, writer, path, &openFiles),
            staticfiles::FileOutcome::kServed);
  return writer;
}

class SharedDescriptorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    big_ = fs::path(dir_.path()) / "big.bin";
    content_ = largeContent(300 * kKiB, 'x');
    writeFile(big_, content_);
  }
  testkit::TempDir dir_;
  fs::path big_;
  std::string content_;
  staticfiles::OpenFiles openFiles_;
};

// Downloads of one file hold one descriptor between them, each still with
// its own range; it closes, and its entry goes, with the last of them.
TEST_F(SharedDescriptorTest, DownloadsOfOneFileShareOneDescriptor) {
  const size_t before = openDescriptors();
  auto whole = serveShared(big_, openFiles_);
  auto part = serveShared(big_, openFiles_, with("Range", "bytes=100000-299999"));
  EXPECT_EQ(whole.File().fd, part.File().fd);
  EXPECT_EQ(openDescriptors(), before + 1);
  EXPECT_EQ(openFiles_.Size(), 1U);
  EXPECT_EQ(collectBody(whole), content_);
  EXPECT_EQ(part.Status(), 206);
  EXPECT_EQ(collectBody(part), content_.substr(100000, 200000));

  // A small file is read into the response and keeps nothing open.
  writeFile(fs::path(dir_.path()) / "small.txt", "small");
  auto small = serveShared(fs::path(dir_.path()) / "small.txt", openFiles_);
  EXPECT_EQ(small.Body(), "small");
  EXPECT_EQ(openDescriptors(), before + 1);

  // Without the cache each download keeps a descriptor of its own.
  auto alone = serve(big_);
  EXPECT_NE(alone.File().fd, whole.File().fd);
  EXPECT_EQ(openDescriptors(), before + 2);
  EXPECT_EQ(collectBody(alone), content_);
  alone.Reset();

  whole.Reset();
  EXPECT_EQ(openDescriptors(), before + 1);  // `part` still sends from it
  EXPECT_EQ(collectBody(part), content_.substr(100000, 200000));
  part = http::ResponseWriter();
  EXPECT_EQ(openDescriptors(), before);
  EXPECT_EQ(openFiles_.Size(), 0U);
}

// A download started after the file changed must not be sent through the
// descriptor of its older self. Each change alters one part of what tells
// files apart; the others are kept equal on purpose.
TEST_F(SharedDescriptorTest, AChangedFileGetsADescriptorOfItsOwn) {
  const auto rewriteInPlace = [](const fs::path& path, const std::string& content) {
    writeFile(path, content);  // truncates the same inode
  };
  const auto replaceByRename = [](const fs::path& path, const std::string& content) {
    const fs::path next = path.string() + ".next";
    writeFile(next, content);
    setModified(next, kMtime);
    fs::rename(next, path);
  };
  struct Case {
    const char* name;
    std::function<void(const fs::path&, const std::string&)> change;
    size_t nextSize;
    time_t nextMtime;
    bool shared;
    // Whether the earlier download still reads the content it began with
    // (a new inode); one rewritten in place reads the new bytes.
    bool earlierKeepsItsContent;
  };
  const Case cases[] = {
      {"unchanged", nullptr, 300 * kKiB, kMtime, true, true},
      {"replaced by rename, same size and date", replaceByRename, 300 * kKiB, kMtime, false, true},
      {"rewritten in place, other size", rewriteInPlace, 400 * kKiB, kMtime, false, false},
      {"rewritten in place, same size, new date", rewriteInPlace, 300 * kKiB, kMtime + 1, false,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = openDescriptors();
    setModified(big_, kMtime);
    auto earlier = serveShared(big_, openFiles_);
    std::string next = content_;
    if (c.change) {
      next = largeContent(c.nextSize, 'y');
      c.change(big_, next);
      setModified(big_, c.nextMtime);
    }
    auto later = serveShared(big_, openFiles_);
    EXPECT_EQ(earlier.File().fd == later.File().fd, c.shared);
    EXPECT_EQ(openDescriptors(), before + (c.shared ? 1 : 2));
    EXPECT_EQ(openFiles_.Size(), c.shared ? 1U : 2U);
    EXPECT_EQ(collectBody(later), next);
    EXPECT_EQ(collectBody(earlier),
              c.earlierKeepsItsContent ? content_ : next.substr(0, content_.size()));

    earlier.Reset();
    later.Reset();
    EXPECT_EQ(openDescriptors(), before);
    EXPECT_EQ(openFiles_.Size(), 0U);
    writeFile(big_, content_);  // the next case starts from the first content
  }
}

// Requests on many threads at once still end up with one descriptor.
TEST_F(SharedDescriptorTest, ConcurrentRequestsShareOneDescriptor) {
  constexpr int kThreads = 8;
  constexpr int kEach = 25;
  const size_t before = openDescriptors();
  std::vector<std::vector<http::ResponseWriter>> held(kThreads);
  {
    std::vector<std::jthread> threads;
    threads.reserve(kThreads);
    for (auto& writers : held) {
      threads.emplace_back([&] {
        for (int i = 0; i < kEach; ++i) {
          writers.push_back(serveShared(big_, openFiles_));
        }
      });
    }
  }
  const int fd = held[0][0].File().fd;
  for (const auto& writers : held) {
    ASSERT_EQ(writers.size(), static_cast<size_t>(kEach));
    for (const auto& w : writers) {
      EXPECT_EQ(w.File().fd, fd);
    }
  }
  EXPECT_EQ(openDescriptors(), before + 1);
  EXPECT_EQ(collectBody(held[kThreads - 1][kEach - 1]), content_);
  held.clear();
  EXPECT_EQ(openDescriptors(), before);
  EXPECT_EQ(openFiles_.Size(), 0U);
}

// A response still being sent when the cache's owner goes keeps its
// descriptor, and closes it when done.
TEST(SharedDescriptor, AResponseMayOutliveTheCache) {
  testkit::TempDir dir;
  const fs::path big = fs::path(dir.path()) / "big.bin";
  const std::string content = largeContent(200 * kKiB, 'z');
  writeFile(big, content);
  const size_t before = openDescriptors();
  http::ResponseWriter writer;
  {
    staticfiles::OpenFiles openFiles;
    writer = serveShared(big, openFiles);
  }
  EXPECT_EQ(collectBody(writer), content);
  writer.Reset();
  EXPECT_EQ(openDescriptors(), before);
}

class DirectoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::path(dir_.path()) / "public";
    writeFile(root_ / "css" / "site.css", "body{}");
    writeFile(root_ / "docs" / "index.html", "<p>docs</p>");
    fs::create_directories(root_ / "odd" / "index.html");  // an index that is a directory
    writeFile(root_ / "my file.txt", "spaced");
  }
  staticfiles::DirectoryResult get(const std::string& target, const std::string& method = "GET") {
    auto request = http::Request::Make(method, target);
    writer_ = http::ResponseWriter();
    return staticfiles::ServeFromDirectory(request, writer_, root_);
  }
  testkit::TempDir dir_;
  fs::path root_;
  http::ResponseWriter writer_;
};

TEST_F(DirectoryTest, DirectoryRules) {
  using Kind = staticfiles::DirectoryResult::Kind;
  struct Case {
    const char* method;
    const char* target;
    Kind kind;
    const char* path;
  };
  const Case cases[] = {
      {"GET", "/css/site.css", Kind::kServed, "/css/site.css"},
      {"HEAD", "/css/site.css", Kind::kServed, "/css/site.css"},
      {"POST", "/css/site.css", Kind::kPassed, ""},
      {"GET", "/css/site.css?v=2", Kind::kServed, "/css/site.css"},
      {"GET", "/my%20file.txt", Kind::kServed, "/my file.txt"},
      {"GET", "/css", Kind::kRedirected, "/css/"},
      {"GET", "/css/", Kind::kPassed, ""},  // no index.html
      {"GET", "/docs/", Kind::kServed, "/docs/index.html"},
      {"GET", "/odd/", Kind::kPassed, ""},
      {"GET", "/missing", Kind::kPassed, ""},
      {"GET", "/%zz", Kind::kPassed, ""},
      {"GET", "/%2e%2e/%2e%2e/etc/passwd", Kind::kPassed, ""},
      {"GET", "//css", Kind::kRedirected, "/css/"},  // never a "//host" Location
      {"GET", "/css/..", Kind::kRedirected, "/"},
  };
  for (const auto& c : cases) {
    auto result = get(c.target, c.method);
    EXPECT_EQ(result.kind, c.kind) << c.method << " " << c.target;
    EXPECT_EQ(result.path, c.path) << c.method << " " << c.target;
    if (c.kind == Kind::kRedirected) {
      EXPECT_EQ(writer_.Status(), 302) << c.target;
      EXPECT_EQ(writer_.Header().Get("Location"), c.path) << c.target;
    }
    if (c.kind == Kind::kPassed) {
      EXPECT_FALSE(writer_.HeaderWritten()) << c.target;
    }
  }
  EXPECT_EQ(get("/docs/").kind, Kind::kServed);
  EXPECT_EQ(writer_.Body(), "<p>docs</p>");
}

// The directory rules hand the cache on to the file they serve, the index
// file included.
TEST_F(DirectoryTest, LargeFilesShareTheirDescriptor) {
  writeFile(root_ / "big.bin", largeContent(100 * kKiB, 'b'));
  writeFile(root_ / "big" / "index.html", largeContent(100 * kKiB, 'i'));
  staticfiles::OpenFiles openFiles;
  staticfiles::DirectoryOptions options;
  options.openFiles = &openFiles;
  for (const char* target : {"/big.bin", "/big/"}) {
    SCOPED_TRACE(target);
    auto request = http::Request::Make("GET", target);
    http::ResponseWriter first;
    http::ResponseWriter second;
    ASSERT_EQ(staticfiles::ServeFromDirectory(request, first, root_, options).kind,
              staticfiles::DirectoryResult::Kind::kServed);
    ASSERT_EQ(staticfiles::ServeFromDirectory(request, second, root_, options).kind,
              staticfiles::DirectoryResult::Kind::kServed);
    EXPECT_GE(first.File().fd, 0);
    EXPECT_EQ(first.File().fd, second.File().fd);
    EXPECT_EQ(openFiles.Size(), 1U);
  }
}

TEST_F(DirectoryTest, RulesCanBeSwitchedOff) {
  using Kind = staticfiles::DirectoryResult::Kind;
  staticfiles::DirectoryOptions options;
  options.redirectDirectories = false;
  options.indexFile.clear();
  http::ResponseWriter w;
  auto css = http::Request::Make("GET", "/css");
  EXPECT_EQ(staticfiles::ServeFromDirectory(css, w, root_, options).kind, Kind::kPassed);
  auto docs = http::Request::Make("GET", "/docs/");
  EXPECT_EQ(staticfiles::ServeFromDirectory(docs, w, root_, options).kind, Kind::kPassed);
  EXPECT_FALSE(w.HeaderWritten());
}

}  // namespace
