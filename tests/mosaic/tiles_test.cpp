// The tile database: averageColor, the loading task and its lines, TILESDB's
// start-up variants and copies taken while it is loading.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "fixtures.hpp"
#include "mosaic/tiles.hpp"

namespace mosaic {
namespace {

namespace fs = std::filesystem;
using testing::Rgb;
using testing::StdoutCapture;
using testing::TempDir;

class TilesTest : public ::testing::Test {
 protected:
  void SetUp() override { TILESDB.Reset(); }
  void TearDown() override { TILESDB.Reset(); }
};

std::vector<std::string> keysOf(const TileDB& db) {
  std::vector<std::string> keys;
  db.ForEach([&](const std::string& key, const Tile&) { keys.push_back(key); });
  std::sort(keys.begin(), keys.end());
  return keys;
}

TEST(AverageColor, IsOnTheSixteenBitScaleAtFullPrecision) {
  // Uniform red 255: exactly 65535.
  const Color red = averageColor(testing::Solid(7, 3, Rgb{255, 0, 0}));
  EXPECT_EQ(red, (Color{65535, 0, 0}));
  // A 1 x 1 picture: its one pixel times 257.
  EXPECT_EQ(averageColor(testing::Solid(1, 1, Rgb{1, 128, 254})),
            (Color{257, 128 * 257, 254 * 257}));
  // Two pixels 0 and 255: 32767.5, not rounded to an integer or to 8 bits.
  const Picture halves = testing::Painted(2, 1, [](int x, int) {
    return x == 0 ? Rgb{0, 0, 0} : Rgb{255, 3, 0};
  });
  EXPECT_EQ(averageColor(halves), (Color{32767.5, 385.5, 0}));
  // Thirds keep every bit of the double.
  const Picture thirds = testing::Painted(3, 1, [](int x, int) {
    return Rgb{static_cast<uint8_t>(x == 0 ? 1 : 0), 0, 0};
  });
  EXPECT_EQ(averageColor(thirds).r, 257.0 / 3.0);
}

TEST_F(TilesTest, MissingOrEmptyDirectoryGivesTheTwoLinesAndAnEmptyDatabase) {
  TempDir dir;
  fs::create_directory(dir.Path() / "empty");
  for (const fs::path& tiles : {dir.Path() / "missing", dir.Path() / "empty"}) {
    StdoutCapture out;
    LoadTiles(tiles.string(), LoadMode::kCreateMap);
    EXPECT_EQ(out.Lines(), (std::vector<std::string>{"Start populating tiles db ...",
                                                     "Finished populating tiles db."}));
    EXPECT_TRUE(TILESDB.Exists());
    EXPECT_EQ(CloneTilesDB().Size(), 0u);
  }
}

TEST_F(TilesTest, LoadsGoodTilesAndReportsEachBadEntry) {
  TempDir dir;
  const fs::path tiles = dir.Path() / "tiles";
  fs::create_directory(tiles);
  const std::string t = tiles.string();
  // Solid tiles decode to uniform pixels, whatever JPEG made of their colour;
  // the average is that decoded colour times 257, exactly.
  testing::WriteFile(tiles / "b-green.jpg",
                     testing::Jpeg(testing::Solid(40, 30, Rgb{10, 200, 30})));
  testing::WriteFile(tiles / "a-one.jpg", testing::Jpeg(testing::Solid(1, 1, Rgb{255, 0, 0})));
  testing::WriteFile(tiles / ".hidden", testing::GrayJpeg(20, 20, 128));
  testing::WriteFile(tiles / "notes.txt", "not a picture");
  testing::WriteFile(tiles / "empty.jpg", "");
  const std::string whole = testing::Jpeg(testing::Solid(30, 30, Rgb{1, 2, 3}), 75);
  testing::WriteFile(tiles / "truncated.jpg", whole.substr(0, whole.size() - 10));
  fs::create_directory(tiles / "sub.jpg");
  fs::create_symlink(tiles / "nowhere.jpg", tiles / "dangling.jpg");

  StdoutCapture out;
  LoadTiles(t, LoadMode::kCreateMap);
  const std::vector<std::string> lines = out.Lines();
  EXPECT_EQ(lines,
            (std::vector<std::string>{
                "Start populating tiles db ...",
                "cannot open file " + t + "/dangling.jpg when populating tiles db: open " + t +
                    "/dangling.jpg: No such file or directory",
                "error in populating tiles db: image: unknown format " + t + "/empty.jpg",
                "error in populating tiles db: image: unknown format " + t + "/notes.txt",
                "error in populating tiles db: image: unknown format " + t + "/sub.jpg",
                "error in populating tiles db: Premature end of JPEG file " + t + "/truncated.jpg",
                "Finished populating tiles db.",
            }));

  const TileDB db = CloneTilesDB();
  EXPECT_EQ(keysOf(db),
            (std::vector<std::string>{t + "/.hidden", t + "/a-one.jpg", t + "/b-green.jpg"}));
  for (std::string name : {".hidden", "a-one.jpg", "b-green.jpg"}) {
    auto decoded = DecodeJpeg(testing::ReadFile(tiles / name));
    ASSERT_TRUE(decoded.ok());
    const Tile* tile = db.Find(t + "/" + name);
    ASSERT_NE(tile, nullptr) << name;
    EXPECT_EQ(tile->color, averageColor(*decoded)) << name;
    EXPECT_EQ(tile->width, decoded->Width());
    EXPECT_EQ(tile->height, decoded->Height());
  }
  EXPECT_EQ(db.Find(t + "/a-one.jpg")->width, 1);
  // A grayscale tile keeps its level exactly.
  EXPECT_EQ(db.Find(t + "/.hidden")->color, (Color{128 * 257.0, 128 * 257.0, 128 * 257.0}));
}

TEST_F(TilesTest, TheDefaultTaskReadsTilesUnderTheWorkingDirectory) {
  TempDir dir;
  fs::create_directory(dir.Path() / "tiles");
  testing::WriteFile(dir.Path() / "tiles" / "beach.jpg",
                     testing::Jpeg(testing::Solid(8, 8, Rgb{0, 0, 255})));
  const fs::path before = fs::current_path();
  fs::current_path(dir.Path());
  EXPECT_EQ(TilesStatus().loading, false);
  {
    StdoutCapture out;
    StartTilesDB().join();
  }
  fs::current_path(before);
  EXPECT_EQ(keysOf(CloneTilesDB()), (std::vector<std::string>{"tiles/beach.jpg"}));
  EXPECT_EQ(TilesStatus().tiles, 1u);
  EXPECT_FALSE(TilesStatus().loading);
}

TEST_F(TilesTest, StartUpVariantsCreateTheMapInTheTaskOrBeforeIt) {
  TempDir dir;
  testing::WriteFile(dir.Path() / "x.jpg", testing::Jpeg(testing::Solid(4, 4, Rgb{9, 9, 9})));
  // Before anything is created there is no map, and a copy is empty.
  EXPECT_FALSE(TILESDB.Exists());
  EXPECT_EQ(CloneTilesDB().Size(), 0u);

  // Created first, then filled: what was stored before loading stays.
  CreateTilesDB();
  EXPECT_TRUE(TILESDB.Exists());
  TILESDB.Insert("kept", Tile{});
  {
    StdoutCapture out;
    LoadTiles(dir.Str(), LoadMode::kFillExisting);
  }
  EXPECT_EQ(keysOf(CloneTilesDB()), (std::vector<std::string>{dir.Str() + "/x.jpg", "kept"}));

  // The task that creates the map replaces whatever was there.
  {
    StdoutCapture out;
    LoadTiles(dir.Str(), LoadMode::kCreateMap);
  }
  EXPECT_EQ(keysOf(CloneTilesDB()), (std::vector<std::string>{dir.Str() + "/x.jpg"}));

  // Filling without a map creates one rather than losing the tiles.
  TILESDB.Reset();
  {
    StdoutCapture out;
    LoadTiles(dir.Str(), LoadMode::kFillExisting);
  }
  EXPECT_EQ(CloneTilesDB().Size(), 1u);
}

TEST_F(TilesTest, RemovingFromACopyLeavesTilesdbUnchanged) {
  CreateTilesDB();
  TILESDB.Insert("a", Tile{Color{1, 1, 1}, 10, 10});
  TILESDB.Insert("b", Tile{Color{2, 2, 2}, 10, 10});
  TileDB copy = CloneTilesDB();
  EXPECT_TRUE(copy.Erase("a"));
  EXPECT_EQ(copy.TakeNearest(Color{}), "b");
  EXPECT_TRUE(copy.Empty());
  EXPECT_EQ(CloneTilesDB().Size(), 2u);
}

TEST_F(TilesTest, CopiesTakenWhileLoadingHoldExactlyTheTilesStoredSoFar) {
  // Tiles are stored in name order, so every copy taken during loading must
  // be a prefix of the sorted names: never a torn or partial insertion.
  TempDir dir;
  const std::string jpeg = testing::Jpeg(testing::Solid(16, 16, Rgb{50, 60, 70}), 75);
  constexpr int kTiles = 120;
  std::vector<std::string> names;
  for (int i = 0; i < kTiles; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "t%03d.jpg", i);
    testing::WriteFile(dir.Path() / name, jpeg);
    names.push_back(dir.Str() + "/" + name);
  }
  CreateTilesDB();
  std::atomic<bool> done{false};
  std::vector<size_t> sizes;
  bool allPrefixes = true;
  bool loadingWhilePartial = true;
  std::thread copier([&] {
    while (!done.load()) {
      const std::vector<std::string> keys = keysOf(CloneTilesDB());
      sizes.push_back(keys.size());
      allPrefixes = allPrefixes && std::equal(keys.begin(), keys.end(), names.begin());
      // Part of the set stored means the loading task is still at work.
      const TilesDBStatus status = TilesStatus();
      if (status.tiles > 0 && status.tiles < kTiles && !status.loading) {
        loadingWhilePartial = false;
      }
    }
  });
  {
    StdoutCapture out;
    std::thread loader([&] { LoadTiles(dir.Str(), LoadMode::kFillExisting); });
    loader.join();
  }
  done = true;
  copier.join();
  EXPECT_TRUE(allPrefixes);
  EXPECT_TRUE(loadingWhilePartial);
  EXPECT_TRUE(std::is_sorted(sizes.begin(), sizes.end()));
  EXPECT_EQ(CloneTilesDB().Size(), static_cast<size_t>(kTiles));
  EXPECT_EQ(TilesStatus().tiles, static_cast<size_t>(kTiles));
  EXPECT_FALSE(TilesStatus().loading);
}

}  // namespace
}  // namespace mosaic
