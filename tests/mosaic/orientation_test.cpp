// EXIF orientation: reading it from crafted EXIF blocks and JPEG segment
// layouts (malformed ones read as "no orientation"), turning pictures by it,
// and decoding uploads the right way up.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "fixtures.hpp"
#include "mosaic/exif.hpp"
#include "mosaic/jpeg.hpp"
#include "mosaic/orient.hpp"

namespace mosaic {
namespace {

using testing::PixelAt;
using testing::Rgb;

// Writes TIFF numbers in either byte order.
class Bytes {
 public:
  explicit Bytes(bool bigEndian) : big_(bigEndian) {}
  Bytes& Raw(std::string_view s) {
    out_ += s;
    return *this;
  }
  Bytes& U16(uint16_t v) {
    const char hi = static_cast<char>(v >> 8);
    const char lo = static_cast<char>(v & 0xFF);
    out_ += big_ ? hi : lo;
    out_ += big_ ? lo : hi;
    return *this;
  }
  Bytes& U32(uint32_t v) {
    U16(static_cast<uint16_t>(big_ ? v >> 16 : v & 0xFFFF));
    return U16(static_cast<uint16_t>(big_ ? v & 0xFFFF : v >> 16));
  }
  // One directory entry with its value in the first two bytes of the field.
  Bytes& Entry(uint16_t tag, uint16_t type, uint32_t count, uint16_t value) {
    return U16(tag).U16(type).U32(count).U16(value).U16(0);
  }
  // "Exif\0\0" and a TIFF header whose first directory is at `ifd`.
  Bytes& Header(uint32_t ifd = 8, uint16_t magic = 42) {
    return Raw(std::string_view("Exif\0\0", 6)).Raw(big_ ? "MM" : "II").U16(magic).U32(ifd);
  }
  std::string Str() const { return out_; }

 private:
  bool big_;
  std::string out_;
};

constexpr uint16_t kOrientationTag = 274;
constexpr uint16_t kShort = 3;

struct BlockCase {
  const char* name;
  std::string block;
  Orientation want;
};

std::vector<BlockCase> blockCases() {
  std::vector<BlockCase> cases;
  for (bool big : {false, true}) {
    for (uint16_t v = 1; v <= 8; ++v) {
      cases.push_back({big ? "big-endian value" : "little-endian value",
                       Bytes(big).Header().U16(1).Entry(kOrientationTag, kShort, 1, v).U32(0).Str(),
                       static_cast<Orientation>(v)});
    }
  }
  const auto le = [] { return Bytes(false); };
  cases.push_back({"value 0 is not an orientation",
                   le().Header().U16(1).Entry(kOrientationTag, kShort, 1, 0).Str(),
                   Orientation::kNormal});
  cases.push_back({"value 9 is not an orientation",
                   le().Header().U16(1).Entry(kOrientationTag, kShort, 1, 9).Str(),
                   Orientation::kNormal});
  cases.push_back({"after other entries",
                   le().Header()
                       .U16(3)
                       .Entry(271, 2, 4, 0x4241)
                       .Entry(272, 2, 4, 0x4443)
                       .Entry(kOrientationTag, kShort, 1, 6)
                       .Str(),
                   Orientation::kRotate90});
  cases.push_back(
      {"a directory placed after a gap",
       le().Header(20).Raw("twelve bytes").U16(1).Entry(kOrientationTag, kShort, 1, 8).Str(),
       Orientation::kRotate270});
  cases.push_back({"not a SHORT", le().Header().U16(1).Entry(kOrientationTag, 4, 1, 6).Str(),
                   Orientation::kNormal});
  cases.push_back({"count 0", le().Header().U16(1).Entry(kOrientationTag, kShort, 0, 6).Str(),
                   Orientation::kNormal});
  cases.push_back({"no orientation entry", le().Header().U16(1).Entry(271, 2, 4, 6).Str(),
                   Orientation::kNormal});
  cases.push_back({"empty directory", le().Header().U16(0).Str(), Orientation::kNormal});
  cases.push_back({"no Exif header",
                   Bytes(false).Raw(std::string_view("Exif\0", 5)).Raw("II").U16(42).U32(8).Str(),
                   Orientation::kNormal});
  cases.push_back({"unknown byte order",
                   Bytes(false)
                       .Raw(std::string_view("Exif\0\0", 6))
                       .Raw("IM")
                       .U16(42)
                       .U32(8)
                       .U16(1)
                       .Entry(kOrientationTag, kShort, 1, 6)
                       .Str(),
                   Orientation::kNormal});
  cases.push_back({"wrong magic number",
                   le().Header(8, 43).U16(1).Entry(kOrientationTag, kShort, 1, 6).Str(),
                   Orientation::kNormal});
  cases.push_back({"header cut short", Bytes(false).Raw(std::string_view("Exif\0\0II*", 9)).Str(),
                   Orientation::kNormal});
  cases.push_back({"directory offset past the end",
                   le().Header(4000).U16(1).Entry(kOrientationTag, kShort, 1, 6).Str(),
                   Orientation::kNormal});
  cases.push_back({"directory offset at the 32-bit limit",
                   le().Header(0xFFFFFFFF).U16(1).Entry(kOrientationTag, kShort, 1, 6).Str(),
                   Orientation::kNormal});
  cases.push_back({"directory offset on the header itself (reads as 18761 entries)",
                   le().Header(0).U16(1).Entry(kOrientationTag, kShort, 1, 6).Str(),
                   Orientation::kNormal});
  cases.push_back({"entry count beyond the block: the entries present count",
                   le().Header().U16(500).Entry(kOrientationTag, kShort, 1, 3).Str(),
                   Orientation::kRotate180});
  cases.push_back({"orientation entry cut off",
                   le().Header().U16(1).U16(kOrientationTag).U16(kShort).U32(1).Str(),
                   Orientation::kNormal});
  // The next-directory link points back at the first directory; only the
  // first is read, so the loop is never followed.
  cases.push_back({"looping directory chain", le().Header().U16(1).Entry(271, 2, 4, 0).U32(8).Str(),
                   Orientation::kNormal});
  cases.push_back({"the thumbnail's directory is not read",
                   le().Header()
                       .U16(1)
                       .Entry(271, 2, 4, 0)
                       .U32(26)
                       .U16(1)
                       .Entry(kOrientationTag, kShort, 1, 6)
                       .U32(0)
                       .Str(),
                   Orientation::kNormal});
  return cases;
}

TEST(ExifOrientation, CraftedBlocks) {
  for (const BlockCase& c : blockCases()) {
    EXPECT_EQ(ExifBlockOrientation(c.block), c.want) << c.name;
    // Every prefix of a block is read without harm.
    for (size_t n = 0; n < c.block.size(); ++n) {
      (void)ExifBlockOrientation(std::string_view(c.block).substr(0, n));
    }
  }
}

// A JPEG file's first bytes: SOI, then the given segments.
std::string segment(uint8_t marker, std::string_view payload) {
  std::string s{'\xFF', static_cast<char>(marker)};
  const size_t length = payload.size() + 2;
  s += static_cast<char>(length >> 8);
  s += static_cast<char>(length & 0xFF);
  s += payload;
  return s;
}

TEST(ExifOrientation, FoundAmongTheSegmentsBeforeTheFirstScan) {
  const std::string soi("\xFF\xD8", 2);
  const std::string exif6 = segment(0xE1, testing::ExifBlock(6));
  const std::string jfif = segment(0xE0, std::string("JFIF\0\1\1\0\0\1\0\1\0\0", 14));
  const std::string xmp = segment(0xE1, "http://ns.adobe.com/xap/1.0/\0<x/>");
  const std::string scan = segment(0xDA, "scan header") + "entropy-coded data";
  struct Case {
    const char* name;
    std::string file;
    Orientation want;
  };
  const Case cases[] = {
      {"right after SOI", soi + exif6 + scan, Orientation::kRotate90},
      {"after JFIF", soi + jfif + exif6 + scan, Orientation::kRotate90},
      {"after an XMP segment, also APP1", soi + xmp + exif6 + scan, Orientation::kRotate90},
      {"fill bytes before the marker", soi + "\xFF\xFF" + exif6 + scan, Orientation::kRotate90},
      {"big-endian block", soi + segment(0xE1, testing::ExifBlock(8, true)),
       Orientation::kRotate270},
      {"no EXIF segment", soi + jfif + scan, Orientation::kNormal},
      {"after the scan", soi + scan + exif6, Orientation::kNormal},
      {"after the end of the picture", soi + "\xFF\xD9" + exif6, Orientation::kNormal},
      {"segment length past the end", soi + exif6.substr(0, exif6.size() - 1),
       Orientation::kNormal},
      {"segment length below 2", soi + std::string("\xFF\xE1\x00\x01", 4) + exif6,
       Orientation::kNormal},
      {"garbage where a marker belongs", soi + "xx" + exif6, Orientation::kNormal},
      {"not a JPEG file", exif6, Orientation::kNormal},
      {"empty", "", Orientation::kNormal},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ExifOrientation(c.file), c.want) << c.name;
  }
}

// Stored picture (3 x 2, one letter a pixel):
//   A B C
//   D E F
// and how each orientation shows it, row by row.
TEST(TurnUpright, EachOrientationShowsTheStoredPictureTheRightWayUp) {
  const auto letter = [](char c) { return Rgb{static_cast<uint8_t>(c), 0, 0}; };
  const Picture stored =
      testing::Painted(3, 2, [&](int x, int y) { return letter("ABCDEF"[y * 3 + x]); });
  struct Case {
    Orientation orientation;
    int width;
    const char* rows;
  };
  const Case cases[] = {
      {Orientation::kNormal, 3, "ABCDEF"},     {Orientation::kMirrorHorizontal, 3, "CBAFED"},
      {Orientation::kRotate180, 3, "FEDCBA"},  {Orientation::kMirrorVertical, 3, "DEFABC"},
      {Orientation::kTranspose, 2, "ADBECF"},  {Orientation::kRotate90, 2, "DAEBFC"},
      {Orientation::kTransverse, 2, "FCEBDA"}, {Orientation::kRotate270, 2, "CFBEAD"},
  };
  for (const Case& c : cases) {
    Picture p = stored;
    TurnUpright(p, c.orientation);
    const int height = 6 / c.width;
    ASSERT_EQ(p.Bounds(), (Rect{0, 0, c.width, height})) << static_cast<int>(c.orientation);
    std::string shown;
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < c.width; ++x) {
        shown += static_cast<char>(PixelAt(p, x, y).r);
        EXPECT_EQ(p.At(x, y)[3], 255);
      }
    }
    EXPECT_EQ(shown, c.rows) << static_cast<int>(c.orientation);
  }
}

// On a picture larger than one block of the turning loop (with sizes that are
// no multiple of it), turns combine as they must.
TEST(TurnUpright, LargePicturesTurnWholeAcrossBlockEdges) {
  std::mt19937 random(7);
  Picture noise = testing::Painted(77, 45, [&](int, int) {
    return Rgb{static_cast<uint8_t>(random()), static_cast<uint8_t>(random()),
               static_cast<uint8_t>(random())};
  });
  const auto turned = [&](std::initializer_list<Orientation> steps) {
    Picture p = noise;
    for (Orientation o : steps) {
      TurnUpright(p, o);
    }
    return p;
  };
  const auto same = [](const Picture& a, const Picture& b) {
    return a.Bounds() == b.Bounds() &&
           std::equal(a.Data(), a.Data() + a.SizeBytes(), b.Data(), b.Data() + b.SizeBytes());
  };
  using O = Orientation;
  EXPECT_EQ(turned({O::kRotate90}).Bounds(), (Rect{0, 0, 45, 77}));
  EXPECT_FALSE(same(turned({O::kRotate90}), noise));
  EXPECT_TRUE(same(turned({O::kRotate90, O::kRotate270}), noise));
  EXPECT_TRUE(same(turned({O::kRotate90, O::kRotate90}), turned({O::kRotate180})));
  EXPECT_TRUE(same(turned({O::kRotate270, O::kRotate270, O::kRotate270}), turned({O::kRotate90})));
  EXPECT_TRUE(same(turned({O::kTranspose, O::kTranspose}), noise));
  EXPECT_TRUE(same(turned({O::kTransverse, O::kTransverse}), noise));
  EXPECT_TRUE(same(turned({O::kMirrorHorizontal, O::kRotate90}), turned({O::kTransverse})));
  EXPECT_TRUE(same(turned({O::kMirrorVertical, O::kRotate90}), turned({O::kTranspose})));
  EXPECT_TRUE(same(turned({O::kMirrorHorizontal, O::kMirrorVertical}), turned({O::kRotate180})));
  // One-pixel-wide and one-pixel-high pictures.
  for (auto [w, h] : {std::pair{1, 9}, std::pair{9, 1}, std::pair{1, 1}}) {
    Picture line = testing::Painted(w, h, [](int x, int y) {
      return Rgb{static_cast<uint8_t>(x * 20 + y), 0, 0};
    });
    Picture p = line;
    TurnUpright(p, O::kRotate90);
    TurnUpright(p, O::kRotate270);
    EXPECT_TRUE(same(p, line)) << w << "x" << h;
    TurnUpright(p, O::kRotate180);
    EXPECT_EQ(PixelAt(p, 0, 0), PixelAt(line, w - 1, h - 1));
  }
}

// A picture large enough to be turned in four bands on several threads, with
// sides that are no multiple of the band or block size.
TEST(TurnUpright, PicturesTurnedInBandsComeOutWhole) {
  const int w = 4099;
  const int h = 2101;
  const Picture big = testing::Painted(w, h, [](int x, int y) {
    return Rgb{static_cast<uint8_t>(x * 7 + y), static_cast<uint8_t>(x >> 4),
               static_cast<uint8_t>(y >> 4)};
  });
  Picture p = big;
  TurnUpright(p, Orientation::kRotate90);
  ASSERT_EQ(p.Bounds(), (Rect{0, 0, h, w}));
  // Shown pixel (x, y) is stored pixel (y, h - 1 - x), also at band edges.
  for (int y : {0, 1, 1024, 1025, 2048, 3071, 3072, w - 1}) {
    for (int x : {0, 31, 32, h - 1}) {
      EXPECT_EQ(PixelAt(p, x, y), PixelAt(big, y, h - 1 - x)) << x << "," << y;
    }
  }
  TurnUpright(p, Orientation::kRotate270);
  ASSERT_EQ(p.Bounds(), big.Bounds());
  EXPECT_TRUE(std::equal(p.Data(), p.Data() + p.SizeBytes(), big.Data()));
}

TEST(DecodeUpright, TurnsAsTheFileSaysAndOtherwiseDecodesAsBefore) {
  const Picture picture = testing::Painted(40, 24, [](int x, int y) {
    return Rgb{static_cast<uint8_t>(x * 6), static_cast<uint8_t>(y * 10), 128};
  });
  const std::string plain = testing::Jpeg(picture);
  auto stored = DecodeJpeg(plain, 1 << 20);
  ASSERT_TRUE(stored.ok());
  const auto bytesOf = [](const Picture& p) {
    return std::string(reinterpret_cast<const char*>(p.Data()), p.SizeBytes());
  };
  JpegDecoder decoder;
  Picture out;
  // No tag, value 1 and a malformed block: exactly what Decode gives.
  for (const std::string& file : {plain, testing::WithApp1(plain, testing::ExifBlock(1)),
                                  testing::WithApp1(plain, testing::ExifBlock(6).substr(0, 20)),
                                  testing::WithApp1(plain, testing::ExifBlock(42))}) {
    ASSERT_TRUE(decoder.DecodeUpright(file, out, 1 << 20).ok());
    EXPECT_EQ(out.Bounds(), stored->Bounds());
    EXPECT_EQ(bytesOf(out), bytesOf(*stored));
  }
  for (uint16_t v = 2; v <= 8; ++v) {
    for (bool big : {false, true}) {
      const std::string file = testing::WithApp1(plain, testing::ExifBlock(v, big));
      base::StringReader reader(file);
      // The bound is the picture's own pixel count: a turned picture has the same.
      auto decoded = decoder.DecodeUpright(reader, out, uint64_t{40} * 24);
      ASSERT_TRUE(decoded.ok()) << v << " " << decoded.error().message;
      Picture want = *stored;
      TurnUpright(want, static_cast<Orientation>(v));
      EXPECT_EQ(out.Bounds(), want.Bounds()) << v;
      EXPECT_EQ(bytesOf(out), bytesOf(want)) << v;
    }
  }
  // The bound is checked as before.
  auto tooLarge = decoder.DecodeUpright(testing::WithApp1(plain, testing::ExifBlock(6)), out,
                                        uint64_t{40} * 24 - 1);
  ASSERT_FALSE(tooLarge.ok());
  EXPECT_EQ(tooLarge.error().kind, DecodeError::Kind::kTooLarge);
}

}  // namespace
}  // namespace mosaic
