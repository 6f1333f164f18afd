#include "fixtures.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <turbojpeg.h>

#include <fstream>
#include <sstream>

namespace mosaic::testing {

Picture Solid(int width, int height, Rgb color) {
  return Painted(width, height, [color](int, int) { return color; });
}

Picture Painted(int width, int height, const std::function<Rgb(int, int)>& fn) {
  Picture p(Rect{0, 0, width, height});
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const Rgb c = fn(x, y);
      uint8_t* px = p.At(x, y);
      px[0] = c.r;
      px[1] = c.g;
      px[2] = c.b;
      px[3] = 255;
    }
  }
  return p;
}

Rgb PixelAt(const Picture& picture, int x, int y) {
  const uint8_t* p = picture.At(x, y);
  return Rgb{p[0], p[1], p[2]};
}

std::string Jpeg(const Picture& picture, int quality, bool progressive) {
  EncodeOptions options;
  options.quality = quality;
  options.subsampling = EncodeOptions::Subsampling::k444;
  options.progressive = progressive;
  auto jpeg = EncodeJpeg(picture, options);
  EXPECT_TRUE(jpeg.ok());
  return jpeg.ok() ? *jpeg : std::string();
}

namespace {

std::string compressRaw(const std::vector<unsigned char>& pixels, int width, int height, int format,
                        int subsampling) {
  tjhandle h = tjInitCompress();
  unsigned char* out = nullptr;
  unsigned long size = 0;
  const int rc =
      tjCompress2(h, pixels.data(), width, 0, height, format, &out, &size, subsampling, 95, 0);
  EXPECT_EQ(rc, 0) << tjGetErrorStr2(h);
  std::string bytes(reinterpret_cast<const char*>(out), size);
  tjFree(out);
  tjDestroy(h);
  return bytes;
}

}  // namespace

std::string TjJpeg(const Picture& picture, int tjSubsampling, int quality, int tjFlags) {
  tjhandle h = tjInitCompress();
  unsigned char* out = nullptr;
  unsigned long size = 0;
  const int rc = tjCompress2(h, picture.Data(), picture.Width(), 0, picture.Height(), TJPF_RGBA,
                             &out, &size, tjSubsampling, quality, tjFlags);
  EXPECT_EQ(rc, 0) << tjGetErrorStr2(h);
  std::string bytes(reinterpret_cast<const char*>(out), size);
  tjFree(out);
  tjDestroy(h);
  return bytes;
}

std::string GrayJpeg(int width, int height, uint8_t level) {
  std::vector<unsigned char> pixels(static_cast<size_t>(width) * height, level);
  return compressRaw(pixels, width, height, TJPF_GRAY, TJSAMP_GRAY);
}

std::string CmykJpeg(int width, int height, const uint8_t cmyk[4]) {
  std::vector<unsigned char> pixels(static_cast<size_t>(width) * height * 4);
  for (size_t i = 0; i < pixels.size(); ++i) {
    pixels[i] = cmyk[i % 4];
  }
  return compressRaw(pixels, width, height, TJPF_CMYK, TJSAMP_444);
}

std::string ExifBlock(uint16_t orientation, bool bigEndian) {
  std::string b("Exif\0\0", 6);
  auto u16 = [&](uint16_t v) {
    const char hi = static_cast<char>(v >> 8);
    const char lo = static_cast<char>(v & 0xFF);
    b += bigEndian ? hi : lo;
    b += bigEndian ? lo : hi;
  };
  auto u32 = [&](uint32_t v) {
    u16(static_cast<uint16_t>(bigEndian ? v >> 16 : v & 0xFFFF));
    u16(static_cast<uint16_t>(bigEndian ? v & 0xFFFF : v >> 16));
  };
  b += bigEndian ? "MM" : "II";
  u16(42);
  u32(8);  // the directory follows the header
  u16(1);  // one entry: orientation, SHORT, count 1, the value, padding
  u16(274);
  u16(3);
  u32(1);
  u16(orientation);
  u16(0);
  u32(0);  // no next directory
  return b;
}

std::string WithApp1(std::string_view jpeg, std::string_view payload) {
  const size_t length = payload.size() + 2;
  std::string out(jpeg.substr(0, 2));
  out += '\xFF';
  out += '\xE1';
  out += static_cast<char>(length >> 8);
  out += static_cast<char>(length & 0xFF);
  out += payload;
  out += jpeg.substr(2);
  return out;
}

std::optional<std::string> Base64Decode(std::string_view text) {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  if (text.size() % 4 != 0) {
    return std::nullopt;
  }
  std::string out;
  for (size_t i = 0; i < text.size(); i += 4) {
    uint32_t v = 0;
    int pad = 0;
    for (size_t k = 0; k < 4; ++k) {
      const char c = text[i + k];
      v <<= 6;
      if (c == '=' && i + 4 == text.size() && k >= 2) {
        ++pad;
        continue;
      }
      const size_t pos = kAlphabet.find(c);
      if (pos == std::string_view::npos || pad > 0) {
        return std::nullopt;
      }
      v |= static_cast<uint32_t>(pos);
    }
    out += static_cast<char>(v >> 16);
    if (pad < 2) {
      out += static_cast<char>((v >> 8) & 0xFF);
    }
    if (pad < 1) {
      out += static_cast<char>(v & 0xFF);
    }
  }
  return out;
}

void WriteFile(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(out.good()) << path;
}

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "mosaic-test.XXXXXX").string();
  char* made = mkdtemp(pattern.data());
  EXPECT_NE(made, nullptr);
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

StdoutCapture::StdoutCapture() {
  ::testing::internal::CaptureStdout();
}

StdoutCapture::~StdoutCapture() {
  if (active_) {
    (void)::testing::internal::GetCapturedStdout();
  }
}

std::vector<std::string> StdoutCapture::Lines() {
  active_ = false;
  std::istringstream in(::testing::internal::GetCapturedStdout());
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line);
  }
  return lines;
}

}  // namespace mosaic::testing
