// JPEG decoding and encoding, Base64, and the picture's rectangle copy.
#include <gtest/gtest.h>

#include <turbojpeg.h>

#include <cstdlib>
#include <cstring>
#include <random>

#include "fixtures.hpp"
#include "mosaic/base64.hpp"
#include "mosaic/jpeg.hpp"
#include "mosaic/matching.hpp"
#include "mosaic/picture.hpp"

namespace mosaic {
namespace {

using testing::Jpeg;
using testing::PixelAt;
using testing::Rgb;

constexpr uint64_t kBound = 1 << 20;

// Gradient with some structure, so that a broken decoder shows.
Picture gradient(int w, int h) {
  return testing::Painted(w, h, [](int x, int y) {
    return Rgb{static_cast<uint8_t>(x * 5), static_cast<uint8_t>(y * 7),
               static_cast<uint8_t>((x + y) % 2 ? 200 : 40)};
  });
}

void expectNear(Rgb got, Rgb want, int tolerance) {
  EXPECT_NEAR(got.r, want.r, tolerance);
  EXPECT_NEAR(got.g, want.g, tolerance);
  EXPECT_NEAR(got.b, want.b, tolerance);
}

TEST(JpegDecode, BaselineAndProgressiveGiveTheEncodedPicture) {
  const Picture original = testing::Solid(37, 21, Rgb{200, 30, 90});
  for (bool progressive : {false, true}) {
    auto decoded = DecodeJpeg(Jpeg(original, 100, progressive), kBound);
    ASSERT_TRUE(decoded.ok()) << decoded.error().message;
    EXPECT_EQ(decoded->Bounds(), (Rect{0, 0, 37, 21}));
    expectNear(PixelAt(*decoded, 36, 20), Rgb{200, 30, 90}, 2);
    EXPECT_EQ(decoded->At(5, 5)[3], 255);
  }
}

TEST(JpegDecode, GrayscaleBecomesEqualChannels) {
  auto decoded = DecodeJpeg(testing::GrayJpeg(16, 9, 77), kBound);
  ASSERT_TRUE(decoded.ok()) << decoded.error().message;
  EXPECT_EQ(PixelAt(*decoded, 15, 8), (Rgb{77, 77, 77}));
  EXPECT_EQ(decoded->At(0, 0)[3], 255);
}

TEST(JpegDecode, CmykIsConvertedWithAdobeInvertedSamples) {
  // Stored samples 255 mean no ink: (255, 128, 0) under black sample 200 is
  // red 200, green about 100, blue 0.
  const uint8_t cmyk[4] = {255, 128, 0, 200};
  auto decoded = DecodeJpeg(testing::CmykJpeg(24, 16, cmyk), kBound);
  ASSERT_TRUE(decoded.ok()) << decoded.error().message;
  expectNear(PixelAt(*decoded, 10, 10), Rgb{200, 100, 0}, 2);
  EXPECT_EQ(decoded->At(10, 10)[3], 255);
}

TEST(JpegDecode, AnythingNotBeginningLikeAJpegIsUnknownFormat) {
  const std::string png = "\x89PNG\r\n\x1a\n rest";
  for (std::string_view bytes : {std::string_view(), std::string_view("\xFF"),
                                 std::string_view("GIF89a......"), std::string_view(png)}) {
    auto decoded = DecodeJpeg(bytes, kBound);
    ASSERT_FALSE(decoded.ok());
    EXPECT_EQ(decoded.error().kind, DecodeError::Kind::kUnknownFormat);
    EXPECT_EQ(decoded.error().message, "image: unknown format");
  }
}

TEST(JpegDecode, DamagedFilesFailWithTheDecodersMessage) {
  const std::string good = Jpeg(gradient(40, 30), 75);
  struct Case {
    std::string name;
    std::string bytes;
  };
  std::string zeroedScan = good;
  // Garbage where the frame header's marker should be.
  const size_t sof = zeroedScan.find("\xFF\xC0", 2);
  ASSERT_NE(sof, std::string::npos);
  zeroedScan[sof + 1] = '\x01';
  const std::vector<Case> cases = {
      {"cut before the end", good.substr(0, good.size() - 2)},
      {"cut in the tables", good.substr(0, good.size() / 3)},
      {"only the start marker", good.substr(0, 2)},
      {"bad marker", zeroedScan},
  };
  for (const Case& c : cases) {
    auto decoded = DecodeJpeg(c.bytes, kBound);
    ASSERT_FALSE(decoded.ok()) << c.name;
    EXPECT_EQ(decoded.error().kind, DecodeError::Kind::kDamaged) << c.name;
    EXPECT_FALSE(decoded.error().message.empty()) << c.name;
    EXPECT_NE(decoded.error().message, "image: unknown format") << c.name;
  }
  auto truncated = DecodeJpeg(good.substr(0, good.size() - 2), kBound);
  EXPECT_EQ(truncated.error().message, "Premature end of JPEG file");
}

// Rewrites the frame header's dimensions, leaving the rest as it was.
std::string withDimensions(std::string jpeg, uint16_t width, uint16_t height) {
  const size_t sof = jpeg.find("\xFF\xC0", 2);
  EXPECT_NE(sof, std::string::npos);
  jpeg[sof + 5] = static_cast<char>(height >> 8);
  jpeg[sof + 6] = static_cast<char>(height & 0xFF);
  jpeg[sof + 7] = static_cast<char>(width >> 8);
  jpeg[sof + 8] = static_cast<char>(width & 0xFF);
  return jpeg;
}

TEST(JpegDecode, PicturesOverThePixelBoundAreRefusedFromTheirHeader) {
  // 60000 x 60000 declared in a file of a few hundred bytes: refused before
  // 14 GB of pixels could be allocated.
  const std::string huge = withDimensions(Jpeg(gradient(16, 16), 75), 60000, 60000);
  auto decoded = DecodeJpeg(huge, kDefaultMaxPixels);
  ASSERT_FALSE(decoded.ok());
  EXPECT_EQ(decoded.error().kind, DecodeError::Kind::kTooLarge);
  EXPECT_NE(decoded.error().message.find("60000x60000"), std::string::npos);

  // The bound itself is allowed, one pixel more is not.
  const std::string small = Jpeg(gradient(10, 10), 75);
  EXPECT_TRUE(DecodeJpeg(small, 100).ok());
  auto over = DecodeJpeg(small, 99);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().kind, DecodeError::Kind::kTooLarge);
}

TEST(JpegDecode, TheBoundComesFromTheEnvironment) {
  // MaxPixels reads TESSEL_MAX_PIXELS once; this test runs in a process of
  // its own under CTest, so setting it first is seen.
  ::setenv("TESSEL_MAX_PIXELS", "1234", 1);
  EXPECT_EQ(MaxPixels(), 1234u);
}

// A reader that hands out its bytes in small pieces, then optionally fails.
class PieceReader final : public base::Reader {
 public:
  PieceReader(std::string data, size_t piece, bool failAtEnd)
      : data_(std::move(data)), piece_(piece), failAtEnd_(failAtEnd) {}
  base::Result<size_t> Read(char* buffer, size_t size) override {
    if (offset_ == data_.size() && failAtEnd_) {
      return base::Error{"connection reset"};
    }
    const size_t n = std::min({size, piece_, data_.size() - offset_});
    data_.copy(buffer, n, offset_);
    offset_ += n;
    return n;
  }

 private:
  std::string data_;
  size_t piece_;
  bool failAtEnd_;
  size_t offset_ = 0;
};

TEST(JpegDecode, StreamsAreReadInPiecesAndReadErrorsReported) {
  const std::string jpeg = Jpeg(gradient(40, 30), 90);
  PieceReader pieces(jpeg, 7, false);
  auto decoded = DecodeJpeg(pieces, kBound);
  ASSERT_TRUE(decoded.ok()) << decoded.error().message;
  EXPECT_EQ(decoded->Width(), 40);

  PieceReader failing(jpeg, 100, true);
  auto failed = DecodeJpeg(failing, kBound);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message, "connection reset");

  // A stream that fails at once has no recognisable format.
  PieceReader empty("", 1, true);
  auto unknown = DecodeJpeg(empty, kBound);
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().message, "image: unknown format");
}

TEST(JpegDecode, OneDecoderDecodesPicturesOfDifferentSizesInTurn) {
  JpegDecoder decoder;
  Picture out;
  const Picture a = testing::Solid(30, 20, Rgb{10, 200, 10});
  const Picture b = testing::Solid(8, 50, Rgb{250, 250, 0});
  ASSERT_TRUE(decoder.Decode(Jpeg(a), out, kBound).ok());
  EXPECT_EQ(out.Bounds(), (Rect{0, 0, 30, 20}));
  ASSERT_TRUE(decoder.Decode(Jpeg(b), out, kBound).ok());
  EXPECT_EQ(out.Bounds(), (Rect{0, 0, 8, 50}));
  expectNear(PixelAt(out, 7, 49), Rgb{250, 250, 0}, 2);
}

TEST(JpegDecodeResized, GivesExactlyThePixelsThatDecodingThenResizingGives) {
  // Noise is the hardest case for chroma upsampling; odd sizes exercise the
  // last column and row. Every kind of file, every factor, with and without
  // keeping only a corner, must match Resize(DecodeJpeg(...)) bit for bit.
  std::mt19937 random(5);
  struct Encoding {
    const char* name;
    int subsampling;
    int flags;
  };
  const std::vector<Encoding> encodings = {
      {"420", TJSAMP_420, 0},
      {"444", TJSAMP_444, 0},
      {"422", TJSAMP_422, 0},
      {"440", TJSAMP_440, 0},
      {"gray", TJSAMP_GRAY, 0},
      {"420 progressive", TJSAMP_420, TJFLAG_PROGRESSIVE},
      {"444 progressive", TJSAMP_444, TJFLAG_PROGRESSIVE},
  };
  const std::vector<std::pair<int, int>> sizes = {
      {1, 1}, {2, 2}, {3, 5}, {5, 3}, {6, 1}, {17, 9}, {31, 31}, {64, 130}, {100, 100}, {101, 77}};
  JpegDecoder decoder;
  Picture got;
  for (const auto& [w, h] : sizes) {
    const Picture noise = testing::Painted(w, h, [&](int x, int y) {
      const uint8_t n = static_cast<uint8_t>(random());
      return x % 7 == 0 ? Rgb{n, static_cast<uint8_t>(y * 3), 255}
                        : Rgb{static_cast<uint8_t>(random()), n, static_cast<uint8_t>(random())};
    });
    for (const Encoding& e : encodings) {
      for (int quality : {60, 95}) {
        const std::string jpeg = testing::TjJpeg(noise, e.subsampling, quality, e.flags);
        auto full = DecodeJpeg(jpeg, kBound);
        ASSERT_TRUE(full.ok());
        for (int64_t newWidth : {int64_t{0}, int64_t{1}, int64_t{2}, int64_t{3}, int64_t{7},
                                 int64_t{10}, int64_t{30}, int64_t{w}, int64_t{w} + 5}) {
          // Scale 3 samples the same part three times finer (an output scale's tiles).
          for (const auto& [scale, keep] :
               {std::pair{1, 1 << 30}, std::pair{1, 10}, std::pair{3, 1 << 30}, std::pair{3, 10}}) {
            const Picture want = ResizeScaled(*full, newWidth, scale);
            ASSERT_TRUE(decoder.DecodeResized(jpeg, newWidth, keep, keep, got, kBound, scale).ok());
            const std::string where = std::string(e.name) + " q" + std::to_string(quality) + " " +
                                      std::to_string(w) + "x" + std::to_string(h) + " to " +
                                      std::to_string(newWidth) + " scale " + std::to_string(scale) +
                                      " keep " + std::to_string(keep);
            ASSERT_EQ(got.Bounds(),
                      (Rect{0, 0, std::min(want.Width(), keep), std::min(want.Height(), keep)}))
                << where;
            for (int y = 0; y < got.Height(); ++y) {
              ASSERT_EQ(
                  0, std::memcmp(got.At(0, y), want.At(0, y), static_cast<size_t>(got.Width()) * 4))
                  << where << " row " << y;
            }
          }
        }
      }
    }
  }
  // CMYK files take the whole-picture way and still agree.
  const uint8_t cmyk[4] = {200, 100, 50, 220};
  const std::string jpeg = testing::CmykJpeg(40, 30, cmyk);
  ASSERT_TRUE(decoder.DecodeResized(jpeg, 20, 100, 100, got, kBound).ok());
  const Picture want = Resize(*DecodeJpeg(jpeg, kBound), 20);
  ASSERT_EQ(got.Bounds(), want.Bounds());
  EXPECT_EQ(0, std::memcmp(got.Data(), want.Data(), got.SizeBytes()));
}

TEST(JpegDecodeResized, RefusesWhatDecodingRefuses) {
  JpegDecoder decoder;
  Picture out;
  const std::string good = Jpeg(gradient(40, 30), 75);
  EXPECT_EQ(decoder.DecodeResized("", 10, 10, 10, out, kBound).error().message,
            "image: unknown format");
  EXPECT_EQ(
      decoder.DecodeResized(good.substr(0, good.size() - 2), 10, 10, 10, out, kBound).error().kind,
      DecodeError::Kind::kDamaged);
  EXPECT_EQ(decoder.DecodeResized(good, 10, 10, 10, out, 40 * 30 - 1).error().kind,
            DecodeError::Kind::kTooLarge);
}

TEST(JpegEncode, DefaultIsBaselineQuality75AndDecodesToTheSameSize) {
  const Picture picture = testing::Painted(101, 33, [](int x, int y) {
    return Rgb{static_cast<uint8_t>(x * 2), static_cast<uint8_t>(y * 7), 120};
  });
  auto jpeg = EncodeJpeg(picture);
  ASSERT_TRUE(jpeg.ok());
  // Baseline frames carry the SOF0 marker, progressive ones SOF2.
  EXPECT_NE(jpeg->find("\xFF\xC0"), std::string::npos);
  EXPECT_EQ(jpeg->find("\xFF\xC2"), std::string::npos);
  auto decoded = DecodeJpeg(*jpeg, kBound);
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(decoded->Bounds(), picture.Bounds());
  // Quality 75 is lossy but close on smooth parts.
  expectNear(PixelAt(*decoded, 50, 16), PixelAt(picture, 50, 16), 8);
  // A higher quality makes a larger file.
  EncodeOptions high;
  high.quality = 95;
  EXPECT_GT(EncodeJpeg(picture, high)->size(), jpeg->size());
}

TEST(JpegEncode, EmptyPictureIsAnError) {
  EXPECT_FALSE(EncodeJpeg(Picture()).ok());
}

TEST(Base64, StandardAlphabetWithPadding) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\xFB\xFF\xBF", 3), "+/+/"},
      {std::string("\0\0\0", 3), "AAAA"},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(Base64Encode(in), want) << in;
  }
  // No line breaks however long the text.
  EXPECT_EQ(Base64Encode(std::string(3000, 'x')).find('\n'), std::string::npos);
}

TEST(DrawCopy, ReplacesPixelsAndClipsToBothPictures) {
  Picture dst(Rect{10, 10, 20, 20});
  Picture src = testing::Solid(4, 3, Rgb{1, 2, 3});
  src.At(0, 0)[3] = 0;  // a transparent pixel replaces, it does not blend
  dst.At(10, 10)[0] = 99;
  // Past the destination's top-left and wider than the source.
  DrawCopy(dst, Rect{8, 8, 30, 30}, src, Point{0, 0});
  // dst (10, 10) takes src (2, 2): the last row of the source.
  EXPECT_EQ(PixelAt(dst, 10, 10), (Rgb{1, 2, 3}));
  EXPECT_EQ(PixelAt(dst, 11, 10), (Rgb{1, 2, 3}));
  EXPECT_EQ(dst.At(12, 10)[3], 0);  // beyond the source's width: untouched
  EXPECT_EQ(dst.At(10, 11)[3], 0);  // beyond the source's height: untouched

  DrawCopy(dst, Rect{15, 15, 17, 17}, src, Point{0, 0});
  EXPECT_EQ(dst.At(15, 15)[3], 0);    // copied alpha 0
  EXPECT_EQ(dst.At(16, 16)[3], 255);  // copied opaque
  EXPECT_EQ(dst.At(17, 17)[3], 0);    // outside the rectangle

  // Far away, huge or empty rectangles change nothing and do not overflow.
  const Picture before = dst;
  DrawCopy(dst, Rect{-2000000000, -2000000000, 2000000000, 2000000000}, src,
           Point{2000000000, 2000000000});
  DrawCopy(dst, Rect{12, 12, 12, 20}, src, Point{0, 0});
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(before.Data()), before.SizeBytes()),
            std::string(reinterpret_cast<const char*>(dst.Data()), dst.SizeBytes()));
}

}  // namespace
}  // namespace mosaic
