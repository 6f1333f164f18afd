// The tile-set maker: generated tiles, squares cut from photos, and the
// program's command line.
#include "tile_maker.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>

#include "../mosaic/fixtures.hpp"
#include "mosaic/tiles.hpp"

namespace {

namespace fs = std::filesystem;
using mosaic::Picture;
using mosaic::testing::PixelAt;
using mosaic::testing::Rgb;

TEST(CutSquare, TakesTheCentredSquareOfALandscapeOrPortraitPhoto) {
  const Rgb inside{10, 200, 30};
  const Rgb outside{250, 0, 250};
  const Picture landscape = mosaic::testing::Painted(
      300, 200, [&](int x, int) { return x >= 50 && x < 250 ? inside : outside; });
  const Picture portrait = mosaic::testing::Painted(
      120, 180, [&](int, int y) { return y >= 30 && y < 150 ? inside : outside; });
  for (const Picture* photo : {&landscape, &portrait}) {
    const Picture tile = tiles::CutSquare(*photo, 100);
    ASSERT_EQ(tile.Bounds(), (mosaic::Rect{0, 0, 100, 100}));
    for (int y = 0; y < 100; y += 9) {
      for (int x = 0; x < 100; x += 9) {
        ASSERT_EQ(PixelAt(tile, x, y), inside) << x << "," << y;
      }
    }
  }
}

TEST(CutSquare, AveragesTheSourcePixelsOfEachTargetPixel) {
  // 5 x 5 to 2 x 2: target pixels cover source columns and rows [0, 2) and [2, 5).
  const Picture photo = mosaic::testing::Painted(5, 5, [](int x, int y) {
    return Rgb{static_cast<uint8_t>(x * 10), static_cast<uint8_t>(y * 10),
               static_cast<uint8_t>(x == 4 ? 255 : 0)};
  });
  const Picture tile = tiles::CutSquare(photo, 2);
  EXPECT_EQ(PixelAt(tile, 0, 0), (Rgb{5, 5, 0}));  // mean of 0, 10
  EXPECT_EQ(PixelAt(tile, 1, 1),
            (Rgb{30, 30, 85}));  // mean of 20, 30, 40; one column in three is 255
  EXPECT_EQ(PixelAt(tile, 1, 0), (Rgb{30, 5, 85}));
}

TEST(GenerateTile, IsRepeatableAndCoversTheColourCube) {
  const Picture a = tiles::GenerateTile(3, 40, 1);
  const Picture b = tiles::GenerateTile(3, 40, 1);
  ASSERT_EQ(a.Bounds(), (mosaic::Rect{0, 0, 40, 40}));
  EXPECT_EQ(0, std::memcmp(a.Data(), b.Data(), a.SizeBytes()));
  // The averages of a small set fall in every eighth of the colour cube.
  std::set<int> octants;
  for (uint64_t i = 0; i < 64; ++i) {
    const mosaic::Color c = mosaic::averageColor(tiles::GenerateTile(i, 16, 1));
    octants.insert((c.r > 32767.5) * 4 + (c.g > 32767.5) * 2 + (c.b > 32767.5));
  }
  EXPECT_EQ(octants.size(), 8u);
}

// Runs the built program with the arguments; returns its exit status.
int runTilesProgram(const std::string& args) {
  const char* bin = std::getenv("QT_BIN_DIR");
  EXPECT_NE(bin, nullptr);
  const std::string command =
      std::string(bin ? bin : ".") + "/tessel-tiles " + args + " >/dev/null 2>&1";
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(TesselTilesProgram, GeneratesDecodableTilesOfTheGivenSize) {
  mosaic::testing::TempDir dir;
  const fs::path out = dir.Path() / "tiles";
  ASSERT_EQ(runTilesProgram("generate --count 12 --size 40 " + out.string()), 0);
  int files = 0;
  std::set<std::string> contents;
  for (const auto& entry : fs::directory_iterator(out)) {
    ++files;
    const std::string bytes = mosaic::testing::ReadFile(entry.path());
    contents.insert(bytes);
    auto decoded = mosaic::DecodeJpeg(bytes);
    ASSERT_TRUE(decoded.ok()) << entry.path();
    EXPECT_EQ(decoded->Bounds(), (mosaic::Rect{0, 0, 40, 40}));
  }
  EXPECT_EQ(files, 12);
  EXPECT_EQ(contents.size(), 12u);  // all different
  EXPECT_TRUE(fs::exists(out / "tile-00001.jpg"));
  EXPECT_TRUE(fs::exists(out / "tile-00012.jpg"));
}

TEST(TesselTilesProgram, CutsEveryUsablePhotoAndSkipsTheRest) {
  mosaic::testing::TempDir dir;
  const fs::path photos = dir.Path() / "photos";
  fs::create_directory(photos);
  mosaic::testing::WriteFile(photos / "beach.jpeg", mosaic::testing::Jpeg(mosaic::testing::Solid(
                                                        320, 240, Rgb{0, 90, 200})));
  mosaic::testing::WriteFile(photos / "tiny.jpg",
                             mosaic::testing::Jpeg(mosaic::testing::Solid(20, 20, Rgb{0, 0, 0})));
  mosaic::testing::WriteFile(photos / "notes.txt", "hello");
  // A phone photo stored sideways (120 x 80, red on its left third) that is
  // shown turned a quarter clockwise (80 x 120, red along the top).
  const std::string stored =
      mosaic::testing::Jpeg(mosaic::testing::Painted(120, 80, [](int x, int) {
        return x < 40 ? Rgb{230, 20, 20} : Rgb{20, 200, 20};
      }));
  mosaic::testing::WriteFile(photos / "phone.jpg",
                             mosaic::testing::WithApp1(stored, mosaic::testing::ExifBlock(6)));
  const fs::path out = dir.Path() / "tiles";
  ASSERT_EQ(runTilesProgram("cut --size 64 " + photos.string() + " " + out.string()), 0);
  EXPECT_EQ(std::distance(fs::directory_iterator(out), fs::directory_iterator()), 2);
  auto tile = mosaic::DecodeJpeg(mosaic::testing::ReadFile(out / "beach.jpg"));
  ASSERT_TRUE(tile.ok());
  EXPECT_EQ(tile->Bounds(), (mosaic::Rect{0, 0, 64, 64}));
  // The centred square of the shown photo: red at its top, green elsewhere.
  auto phone = mosaic::DecodeJpeg(mosaic::testing::ReadFile(out / "phone.jpg"));
  ASSERT_TRUE(phone.ok());
  EXPECT_GT(mosaic::testing::PixelAt(*phone, 32, 3).r, 180);
  EXPECT_GT(mosaic::testing::PixelAt(*phone, 3, 40).g, 160);
  EXPECT_LT(mosaic::testing::PixelAt(*phone, 3, 40).r, 60);
}

TEST(TesselTilesProgram, RefusesBadArguments) {
  mosaic::testing::TempDir dir;
  for (const std::string& args :
       {std::string(""), std::string("paint x"), "generate --count 0 " + dir.Str(),
        "generate --size -4 " + dir.Str(), "generate --size abc " + dir.Str(),
        std::string("generate"), "generate --colour red " + dir.Str(), "cut " + dir.Str()}) {
    EXPECT_EQ(runTilesProgram(args), 2) << args;
  }
  EXPECT_EQ(runTilesProgram("cut " + dir.Str() + "/missing " + dir.Str() + "/out"), 1);
}

}  // namespace
