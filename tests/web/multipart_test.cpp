#include "web/multipart.hpp"

#include <dirent.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <functional>
#include <random>

#include "testkit.hpp"

namespace {

constexpr std::string_view kBoundary = "XyZzY";

// Hands out the data in pieces of at most `step` bytes, to cross every
// buffer boundary; optionally fails after `failAfter` bytes.
class ChunkReader final : public base::Reader {
 public:
  ChunkReader(std::string data, size_t step, size_t failAfter = SIZE_MAX)
      : data_(std::move(data)), step_(step), failAfter_(failAfter) {}
  base::Result<size_t> Read(char* buffer, size_t size) override {
    if (offset_ >= failAfter_) {
      return base::Error{"connection reset"};
    }
    const size_t n = std::min({size, step_, data_.size() - offset_});
    data_.copy(buffer, n, offset_);
    offset_ += n;
    return n;
  }

 private:
  std::string data_;
  size_t step_;
  size_t failAfter_;
  size_t offset_ = 0;
};

struct Part {
  std::string headers;  // header lines, each ending in CRLF
  std::string content;
};

std::string field(const std::string& name) {
  return "Content-Disposition: form-data; name=\"" + name + "\"\r\n";
}

std::string file(const std::string& name, const std::string& filename) {
  return "Content-Disposition: form-data; name=\"" + name + "\"; filename=\"" + filename +
         "\"\r\nContent-Type: application/octet-stream\r\n";
}

std::string body(const std::vector<Part>& parts, const std::string& preamble = "",
                 const std::string& epilogue = "") {
  std::string out = preamble;
  for (const auto& p : parts) {
    out += "--" + std::string(kBoundary) + "\r\n" + p.headers + "\r\n" + p.content + "\r\n";
  }
  out += "--" + std::string(kBoundary) + "--" + epilogue;
  return out;
}

std::string readAll(const web::FilePart& part) {
  auto reader = part.Open();
  EXPECT_TRUE(reader.ok());
  auto data = base::ReadAll(**reader, SIZE_MAX);
  EXPECT_TRUE(data.ok());
  return data.ok() ? *data : std::string();
}

base::Result<web::Form> parse(const std::string& data, size_t step,
                              const web::MultipartLimits& limits = {}) {
  ChunkReader reader(data, step);
  return web::ReadMultipartForm(reader, kBoundary, limits);
}

TEST(Multipart, FieldsAndFilesAtEveryChunkSize) {
  const std::string tricky = "line\r\n--XyZzYnot-a-delimiter\r\n--XyZz\r\nend";
  const std::string data = body(
      {
          {field("tile_size"), "12"},
          {file("image", "me.jpg"), "\xFF\xD8\xFF binary\r\n\r\n"},
          {field("note"), tricky},
          {field("tile_size"), "13"},
          {file("image", "/home/ann/second.jpg"), ""},
          {file("empty_choice", ""), ""},  // no file chosen: a plain field
          {"Content-Disposition: form-data\r\n", "nameless, skipped"},
          {"Content-Type: text/plain\r\n", "no disposition, skipped"},
      },
      "preamble text\r\n", "\r\nepilogue");
  for (const size_t step : {size_t{1}, size_t{2}, size_t{7}, size_t{64}, data.size()}) {
    auto form = parse(data, step);
    ASSERT_TRUE(form.ok()) << "step " << step << ": " << form.error().message;
    EXPECT_EQ(form->values.All("tile_size"), (std::vector<std::string>{"12", "13"}));
    EXPECT_EQ(form->values.Get("note"), tricky);
    EXPECT_TRUE(form->values.Has("empty_choice"));
    EXPECT_EQ(form->values.Entries().size(), 3u);
    ASSERT_EQ(form->files.size(), 1u);
    const auto& images = form->files.at("image");
    ASSERT_EQ(images.size(), 2u);
    EXPECT_EQ(form->File("image"), &images[0]);
    EXPECT_EQ(images[0].Filename(), "me.jpg");
    EXPECT_EQ(images[0].Header().Get("content-type"), "application/octet-stream");
    EXPECT_EQ(images[0].Size(), 14u);
    EXPECT_EQ(readAll(images[0]), "\xFF\xD8\xFF binary\r\n\r\n");
    EXPECT_EQ(images[1].Filename(), "second.jpg");
    EXPECT_EQ(readAll(images[1]), "");
    EXPECT_EQ(form->File("missing"), nullptr);
  }
}

TEST(Multipart, BoundaryVariants) {
  // No preamble and no CRLF before the first delimiter; padding after the
  // delimiters; folded header line; nothing after the close delimiter.
  const std::string data =
      "--XyZzY \t\r\nContent-Disposition: form-data;\r\n name=\"a\"\r\n\r\nA\r\n"
      "--XyZzY\r\n\r\nheaderless, skipped\r\n--XyZzY--";
  auto form = parse(data, 3);
  ASSERT_TRUE(form.ok()) << form.error().message;
  EXPECT_EQ(form->values.Get("a"), "A");

  auto empty = parse("--XyZzY--\r\n", 100);
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->values.Empty());
  EXPECT_TRUE(empty->files.empty());
}

TEST(Multipart, MalformedAndCutOffBodiesFail) {
  const std::string good = body({{field("a"), "1"}, {file("image", "x.jpg"), "content"}});
  const struct {
    std::string data;
    const char* message;
  } cases[] = {
      {"", "multipart: unexpected end of body"},
      {"no delimiter at all", "multipart: unexpected end of body"},
      {good.substr(0, good.size() - 2), "multipart: unexpected end of body"},  // "--XyZzY"
      {good.substr(0, good.find("content") + 3), "multipart: unexpected end of body"},
      {good.substr(0, good.find("\r\n\r\n") + 2), "multipart: unexpected end of body"},
      {"--XyZzY\r\n" + field("a") + "\r\n1\r\n--XyZzY", "multipart: unexpected end of body"},
      {"--XyZzY junk\r\n" + field("a") + "\r\n1\r\n--XyZzY--",
       "multipart: malformed boundary line"},
      {"--XyZzY-x\r\n", "multipart: malformed boundary line"},
      {"--XyZzY\r\nno colon here\r\n\r\nx\r\n--XyZzY--", "multipart: malformed part header"},
      {"--XyZzY\r\n: empty name\r\n\r\nx\r\n--XyZzY--", "multipart: malformed part header"},
      {"--XyZzY\r\n continuation first\r\n\r\nx\r\n--XyZzY--", "multipart: malformed part header"},
  };
  for (const auto& c : cases) {
    for (const size_t step : {size_t{1}, size_t{4096}}) {
      auto form = parse(c.data, step);
      ASSERT_FALSE(form.ok()) << c.data;
      EXPECT_EQ(form.error().message, c.message) << c.data;
    }
  }
  ChunkReader failing(good, 5, 20);
  auto form = web::ReadMultipartForm(failing, kBoundary);
  ASSERT_FALSE(form.ok());
  EXPECT_EQ(form.error().message, "connection reset");
  EXPECT_TRUE(parse(good, 10).ok());
  base::StringReader any(good);
  EXPECT_EQ(web::ReadMultipartForm(any, "").error().message, "multipart: invalid boundary");
}

TEST(Multipart, LimitsOnPartsHeadersAndFields) {
  web::MultipartLimits limits;
  limits.maxParts = 3;
  limits.maxHeaderBytes = 200;
  limits.maxFieldBytes = 10;

  std::vector<Part> three(3, {field("f"), "x"});
  EXPECT_TRUE(parse(body(three), 7, limits).ok());
  std::vector<Part> four(4, {field("f"), "x"});
  EXPECT_EQ(parse(body(four), 7, limits).error().message, "multipart: too many parts");

  const std::string longHeader = "X-Long: " + std::string(300, 'h') + "\r\n";
  EXPECT_EQ(parse(body({{field("f") + longHeader, "x"}}), 7, limits).error().message,
            "multipart: part header too large");
  std::string manyLines;
  for (int i = 0; i < 20; ++i) {
    manyLines += "X-A: 0123456789\r\n";
  }
  EXPECT_EQ(parse(body({{field("f") + manyLines, "x"}}), 7, limits).error().message,
            "multipart: part header too large");
  // An endless header line is refused without reading the whole body.
  EXPECT_EQ(parse("--XyZzY\r\n" + std::string(1 << 20, 'h'), 4096, limits).error().message,
            "multipart: part header too large");

  EXPECT_TRUE(parse(body({{field("a"), "12345"}, {field("b"), "67890"}}), 3, limits).ok());
  EXPECT_EQ(parse(body({{field("a"), "12345"}, {field("b"), "678901"}}), 3, limits).error().message,
            "multipart: message too large");
  // File content does not count against the field limit.
  EXPECT_TRUE(parse(body({{file("f", "f.bin"), std::string(1000, 'z')}}), 100, limits).ok());

  limits.maxFileBytes = 999;
  EXPECT_EQ(
      parse(body({{file("f", "f.bin"), std::string(1000, 'z')}}), 100, limits).error().message,
      "multipart: message too large");

  // Only content beyond the byte bounds carries the code callers answer 413
  // on; the other refusals (a part header too large, too many parts) do not.
  EXPECT_EQ(parse(body({{file("f", "f.bin"), std::string(1000, 'z')}}), 100, limits).error().code,
            base::ErrorCode::kTooLarge);
  EXPECT_EQ(parse(body({{field("a"), "12345"}, {field("b"), "678901"}}), 3, limits).error().code,
            base::ErrorCode::kTooLarge);
  EXPECT_NE(parse(body({{field("f") + longHeader, "x"}}), 7, limits).error().code,
            base::ErrorCode::kTooLarge);
  EXPECT_NE(parse(body(four), 7, limits).error().code, base::ErrorCode::kTooLarge);
}

size_t openDescriptors() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    ++n;
  }
  return n;
}

// Points TMPDIR at a fresh directory for the test's lifetime.
class MultipartSpill : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = std::getenv("TMPDIR");
    oldTmp_ = old ? old : "";
    hadTmp_ = old != nullptr;
    ::setenv("TMPDIR", tmp_.path().c_str(), 1);
  }
  void TearDown() override {
    if (hadTmp_) {
      ::setenv("TMPDIR", oldTmp_.c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }
  testkit::TempDir tmp_{"web-multipart"};
  std::filesystem::path dir_ = tmp_.path();
  std::string oldTmp_;
  bool hadTmp_ = false;
};

TEST_F(MultipartSpill, FilesBeyondTheMemoryBudgetSpillAndVanish) {
  std::mt19937 random(7);
  std::string big(3 << 20, '\0');
  for (auto& c : big) {
    c = static_cast<char>(random());
  }
  const std::string small = "small file";
  web::MultipartLimits limits;
  limits.maxMemory = 1 << 20;
  const std::string data =
      body({{file("a", "small.bin"), small},
            {file("b", "big.bin"), big},
            {file("c", "fits.bin"), std::string(limits.maxMemory - small.size(), 'c')},
            {file("d", "over.bin"), "x"}});
  const size_t before = openDescriptors();
  {
    auto form = parse(data, 65536 + 13, limits);
    ASSERT_TRUE(form.ok()) << form.error().message;
    const auto* a = form->File("a");
    const auto* b = form->File("b");
    ASSERT_TRUE(a && b && form->File("c") && form->File("d"));
    EXPECT_TRUE(a->InMemory());
    EXPECT_FALSE(b->InMemory());
    EXPECT_TRUE(form->File("c")->InMemory());  // exactly fills the budget
    EXPECT_FALSE(form->File("d")->InMemory());
    EXPECT_EQ(b->Size(), big.size());
    EXPECT_EQ(readAll(*b), big);
    EXPECT_EQ(readAll(*b), big);  // every Open reads from the start
    EXPECT_EQ(readAll(*a), small);
    // The temporary files have no names on disk at any time.
    EXPECT_TRUE(std::filesystem::is_empty(dir_));
    EXPECT_EQ(openDescriptors(), before + 2);

    auto reader = b->Open();
    ASSERT_TRUE(reader.ok());
    web::Form moved = std::move(form.value());
    (void)moved;
  }
  EXPECT_EQ(openDescriptors(), before);
}

TEST_F(MultipartSpill, AnOpenedUploadOutlivesItsForm) {
  web::MultipartLimits limits;
  limits.maxMemory = 4;
  std::unique_ptr<base::Reader> reader;
  {
    auto form = parse(body({{file("f", "f.bin"), "spilled content"}}), 5, limits);
    ASSERT_TRUE(form.ok());
    reader = std::move(form->File("f")->Open().value());
  }
  EXPECT_EQ(base::ReadAll(*reader, 100).value(), "spilled content");
}

TEST_F(MultipartSpill, FailedParseReleasesTemporaryFiles) {
  web::MultipartLimits limits;
  limits.maxMemory = 4;
  const size_t before = openDescriptors();
  const std::string data = body({{file("f", "f.bin"), std::string(100000, 'q')}});
  auto form = parse(data.substr(0, data.size() - 50), 1000, limits);
  ASSERT_FALSE(form.ok());
  EXPECT_EQ(openDescriptors(), before);

  ::setenv("TMPDIR", "/nonexistent-dir-for-test", 1);
  auto noTmp = parse(data, 1000, limits);
  ASSERT_FALSE(noTmp.ok());
  EXPECT_NE(noTmp.error().message.find("multipart: temporary file"), std::string::npos);
}

TEST(FormDataBoundary, OnlyForMultipartFormData) {
  EXPECT_EQ(web::FormDataBoundary("multipart/form-data; boundary=----abc"), "----abc");
  EXPECT_EQ(web::FormDataBoundary("Multipart/Form-Data; boundary=\"a b\""), "a b");
  EXPECT_FALSE(web::FormDataBoundary("multipart/form-data"));
  EXPECT_FALSE(web::FormDataBoundary("multipart/form-data; boundary="));
  EXPECT_FALSE(web::FormDataBoundary("multipart/mixed; boundary=abc"));
  EXPECT_FALSE(web::FormDataBoundary("application/x-www-form-urlencoded"));
  EXPECT_FALSE(web::FormDataBoundary(""));
}

}  // namespace
