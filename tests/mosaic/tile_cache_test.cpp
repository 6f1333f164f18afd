// The tile cache: mosaics made from it equal, bit for bit, mosaics made
// without it, however the tile database changes and whatever the budget
// evicts; the tile set numbers tiles as a copy of the database would.
//
// The fixtures give every block a tile of its own that is nearer to it than
// to any other block, so the result does not depend on the order in which
// the quadrant workers take tiles, and two mosaics can be compared exactly.
#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <thread>

#include "fixtures.hpp"
#include "mosaic/mosaic.hpp"
#include "mosaic/tile_cache.hpp"
#include "mosaic/tiles.hpp"

namespace mosaic {
namespace {

namespace fs = std::filesystem;
using testing::Rgb;
using testing::StdoutCapture;

constexpr int kTiles = 16;

// Far apart, none near black.
Rgb paletteColor(int k) {
  return Rgb{static_cast<uint8_t>(40 + 60 * (k % 4)), static_cast<uint8_t>(40 + 60 * (k / 4)),
             static_cast<uint8_t>(k % 2 ? 90 : 200)};
}

// A tile whose pixels vary all over it, so that a wrongly cut or shifted
// cached tile shows; shapes and encodings differ from tile to tile.
std::string tileJpeg(int k, Rgb base, int variant) {
  const int shapes[4][2] = {{40, 40}, {60, 40}, {40, 70}, {90, 90}};
  const int w = shapes[k % 4][0];
  const int h = shapes[k % 4][1];
  const Picture p = testing::Painted(w, h, [&](int x, int y) {
    const int d = (x * 7 + y * 13 + variant * 5) % 21 - 10;
    auto at = [&](uint8_t c) { return static_cast<uint8_t>(std::clamp(c + d, 0, 255)); };
    return Rgb{at(base.r), at(base.g), at(base.b)};
  });
  switch (k % 3) {
    case 0:
      return testing::Jpeg(p);
    case 1:
      return testing::TjJpeg(p, TJSAMP_420, 75, 0);
    default:
      return testing::TjJpeg(p, TJSAMP_420, 90, TJFLAG_PROGRESSIVE);
  }
}

Rgb rounded(const Color& c) {
  return Rgb{static_cast<uint8_t>(std::lround(c.r / 257)),
             static_cast<uint8_t>(std::lround(c.g / 257)),
             static_cast<uint8_t>(std::lround(c.b / 257))};
}

class TileCacheTest : public ::testing::Test {
 protected:
  void SetUp() override { TILESDB.Reset(); }
  void TearDown() override { TILESDB.Reset(); }

  void writeTiles(const testing::TempDir& dir, int shift, int variant) {
    for (int k = 0; k < kTiles; ++k) {
      Rgb c = paletteColor(k);
      c.r = static_cast<uint8_t>(c.r + shift);
      testing::WriteFile(dir.Path() / ("t" + std::to_string(k) + ".jpg"), tileJpeg(k, c, variant));
    }
  }
  void load(const testing::TempDir& dir, LoadMode mode = LoadMode::kCreateMap) {
    StdoutCapture out;
    LoadTiles(dir.Str(), mode);
  }
  static std::string key(const testing::TempDir& dir, int k) {
    return dir.Str() + "/t" + std::to_string(k) + ".jpg";
  }

  // A picture of `side` pixels a side whose 16 blocks have their top-left
  // pixel in the decoded average colour of the tile keyOf(block).
  static std::string blockPicture(int side, const std::function<std::string(int)>& keyOf) {
    const TileDB db = CloneTilesDB();
    const int block = side / 4;
    const Picture p = testing::Painted(side, side, [&](int x, int y) {
      const Tile* t = db.Find(keyOf((y / block) * 4 + x / block));
      return t != nullptr ? rounded(t->color) : Rgb{};
    });
    return testing::Jpeg(p);
  }
  std::string blockPicture(int side) const {
    return blockPicture(side, [&](int k) { return key(dir_, k); });
  }

  // The mosaic's Base64 JPEG; unless the tiles run out the run prints nothing.
  std::string mosaic(const std::string& upload, int64_t tileSize, TileCache* cache,
                     bool tilesRunOut = false) {
    MosaicOptions options;
    options.tileCache = cache;
    base::StringReader reader(upload);
    StdoutCapture out;
    auto result = MakeMosaic(Clock::now(), reader, tileSize, options);
    EXPECT_EQ(out.Lines().empty(), !tilesRunOut);
    EXPECT_TRUE(result.ok());
    return result.ok() ? result->mosaic : std::string();
  }

  testing::TempDir dir_;
  testing::TempDir more_;  // tiles that arrive later
};

TEST_F(TileCacheTest, MosaicsFromTheCacheEqualMosaicsWithoutIt) {
  writeTiles(dir_, 0, 0);
  load(dir_);
  TileCache cache(TILESDB, kDefaultTileCacheBytes);
  struct Size {
    int side;
    int64_t tileSize;
  };
  for (const Size s : {Size{100, 25}, Size{80, 20}}) {
    const std::string upload = blockPicture(s.side);
    const std::string fresh = mosaic(upload, s.tileSize, nullptr);
    EXPECT_EQ(mosaic(upload, s.tileSize, &cache), fresh) << "first at " << s.tileSize;
    // At least half a square of pixels a tile (landscape tiles fill less).
    EXPECT_GT(cache.Bytes(s.tileSize), static_cast<uint64_t>(s.tileSize * s.tileSize * 2 * kTiles));
    EXPECT_EQ(mosaic(upload, s.tileSize, &cache), fresh) << "again at " << s.tileSize;
  }
  EXPECT_EQ(cache.Sizes(), (std::vector<int64_t>{20, 25}));
  // A size seen before opens no tile file at all.
  const std::string upload = blockPicture(100);
  const std::string fresh = mosaic(upload, 25, nullptr);
  fs::remove_all(dir_.Path());
  EXPECT_EQ(mosaic(upload, 25, &cache), fresh);
}

TEST_F(TileCacheTest, ChangesOfTheTileDatabaseAreSeen) {
  // Before each change the blocks take tiles a little off their colours.
  // Afterwards odd blocks take the tiles that arrived and even ones the
  // tiles cached before (under new numbers), or tiles whose pictures changed.
  auto oddFromMore = [&](int k) { return k % 2 != 0 ? key(more_, k) : key(dir_, k); };
  auto all = [&](int k) { return key(dir_, k); };
  struct Case {
    const char* name;
    std::function<void()> change;
    std::function<std::string(int)> keyOf;
  };
  const Case cases[] = {
      {"tiles added while loading",
       [&] { writeTiles(more_, 12, 1), load(more_, LoadMode::kFillExisting); }, oddFromMore},
      {"entries replaced", [&] { writeTiles(dir_, 12, 2), load(dir_, LoadMode::kFillExisting); },
       all},
      {"map loaded anew", [&] { writeTiles(dir_, 12, 3), load(dir_); }, all},
  };
  for (const Case& c : cases) {
    TILESDB.Reset();
    writeTiles(dir_, 0, 0);
    load(dir_);
    TileCache cache(TILESDB, kDefaultTileCacheBytes);
    const std::string before = mosaic(blockPicture(100), 25, &cache);
    c.change();
    const std::string upload = blockPicture(100, c.keyOf);
    const std::string fresh = mosaic(upload, 25, nullptr);
    EXPECT_NE(fresh, before) << c.name;
    EXPECT_EQ(mosaic(upload, 25, &cache), fresh) << c.name;
    EXPECT_EQ(mosaic(upload, 25, &cache), fresh) << c.name << ", again";
  }
}

TEST_F(TileCacheTest, TheBudgetEvictsTheLeastRecentlyUsedSize) {
  writeTiles(dir_, 0, 0);
  load(dir_);
  const std::string at25 = blockPicture(100);
  const std::string at20 = blockPicture(80);
  const std::string fresh25 = mosaic(at25, 25, nullptr);
  const std::string fresh20 = mosaic(at20, 20, nullptr);
  TileCache measure(TILESDB, kDefaultTileCacheBytes);
  (void)mosaic(at25, 25, &measure);
  (void)mosaic(at20, 20, &measure);
  (void)mosaic(at20, 16, &measure, true);
  const uint64_t bytes25 = measure.Bytes(25);
  const uint64_t bytes20 = measure.Bytes(20);
  ASSERT_GT(measure.Bytes(16), 0u);
  ASSERT_LT(measure.Bytes(16), bytes20);

  // Room for 25 and 20 together, not for all three.
  TileCache two(TILESDB, bytes25 + bytes20);
  EXPECT_EQ(mosaic(at25, 25, &two), fresh25);
  EXPECT_EQ(mosaic(at20, 20, &two), fresh20);
  EXPECT_EQ(mosaic(at25, 25, &two), fresh25);
  EXPECT_EQ(two.Sizes(), (std::vector<int64_t>{25, 20}));
  (void)mosaic(at20, 16, &two, true);
  EXPECT_EQ(two.Sizes(), (std::vector<int64_t>{16, 25}));
  EXPECT_LE(two.Bytes(), two.Budget());
  EXPECT_EQ(mosaic(at20, 20, &two), fresh20);  // decoded again

  // Room for one size at a time.
  TileCache one(TILESDB, std::max(bytes25, bytes20));
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(mosaic(at25, 25, &one), fresh25);
    EXPECT_EQ(one.Sizes(), (std::vector<int64_t>{25}));
    EXPECT_EQ(mosaic(at20, 20, &one), fresh20);
    EXPECT_EQ(one.Sizes(), (std::vector<int64_t>{20}));
    EXPECT_LE(one.Bytes(), one.Budget());
  }

  // No budget keeps nothing.
  TileCache none(TILESDB, 0);
  EXPECT_EQ(mosaic(at25, 25, &none), fresh25);
  EXPECT_EQ(mosaic(at25, 25, &none), fresh25);
  EXPECT_EQ(none.Bytes(), 0u);
  EXPECT_TRUE(none.Sizes().empty());
}

// Sizes whose mosaics placed no tile from the set (wider than every tile,
// or a copy used up by nothing) are not kept, however many there are; a
// size that placed tiles is.
TEST_F(TileCacheTest, OnlySizesThatAMosaicFilledFromTilesAreKept) {
  writeTiles(dir_, 0, 0);
  load(dir_);
  const std::string picture = blockPicture(100);
  TileCache cache(TILESDB, kDefaultTileCacheBytes);
  for (const int64_t size : {int64_t{91}, int64_t{95}, int64_t{100}}) {
    (void)mosaic(picture, size, &cache, true);
  }
  EXPECT_TRUE(cache.Sizes().empty());
  EXPECT_EQ(cache.Bytes(), 0u);
  (void)mosaic(picture, 25, &cache);
  EXPECT_EQ(cache.Sizes(), (std::vector<int64_t>{25}));
}

// The cache counts in the jobs' budget: it grows only into room the jobs
// leave, and a job that needs its room gets it at once.
TEST_F(TileCacheTest, TheCacheGivesWayToJobsInTheSharedBudget) {
  writeTiles(dir_, 0, 0);
  load(dir_);
  const std::string picture = blockPicture(100);
  MemoryBudget budget(64 << 20);
  {
    TileCache cache(TILESDB, kDefaultTileCacheBytes, &budget);
    (void)mosaic(picture, 25, &cache);
    ASSERT_GT(cache.Bytes(), 0u);
    EXPECT_EQ(budget.Cached(), cache.Bytes());

    // A job of the whole budget less a little: the cache goes.
    auto job = budget.Acquire(budget.Capacity() - 1000, std::chrono::milliseconds(0));
    ASSERT_TRUE(job.ok());
    EXPECT_EQ(cache.Bytes(), 0u);
    EXPECT_EQ(budget.Cached(), 0u);
    // While it runs the cache keeps nothing new.
    (void)mosaic(picture, 25, &cache);
    EXPECT_EQ(cache.Bytes(), 0u);
    EXPECT_EQ(budget.Reserved(), budget.Capacity() - 1000);
  }
  // A cache gone gives its share back.
  {
    TileCache cache(TILESDB, kDefaultTileCacheBytes, &budget);
    (void)mosaic(picture, 25, &cache);
    EXPECT_GT(budget.Cached(), 0u);
  }
  EXPECT_EQ(budget.Cached(), 0u);
}

TEST_F(TileCacheTest, RequestsWhileTheTilesLoadAndAtOnce) {
  writeTiles(dir_, 0, 0);
  writeTiles(more_, 12, 1);
  CreateTilesDB();
  TileCache cache(TILESDB, kDefaultTileCacheBytes);
  const std::string upload = testing::Jpeg(testing::Solid(100, 100, Rgb{100, 100, 150}));
  {
    StdoutCapture out;  // the tiles run out
    std::vector<std::thread> threads;
    threads.emplace_back([&] {
      LoadTiles(dir_.Str(), LoadMode::kFillExisting);
      LoadTiles(more_.Str(), LoadMode::kFillExisting);
    });
    for (int i = 0; i < 3; ++i) {
      threads.emplace_back([&, i] {
        MosaicOptions options;
        options.tileCache = &cache;
        for (int round = 0; round < 6; ++round) {
          base::StringReader reader(upload);
          auto result = MakeMosaic(Clock::now(), reader, (i + round) % 2 == 0 ? 20 : 25, options);
          ASSERT_TRUE(result.ok());
          EXPECT_LE(result->summary.filled, result->summary.tiles);
        }
      });
    }
    for (auto& t : threads) {
      t.join();
    }
  }
  for (const int side : {100, 80}) {
    const std::string after =
        blockPicture(side, [&](int k) { return k % 2 != 0 ? key(more_, k) : key(dir_, k); });
    EXPECT_EQ(mosaic(after, side / 4, &cache), mosaic(after, side / 4, nullptr)) << side;
  }
}

TEST_F(TileCacheTest, TileSetsNumberTilesAsACopyOfTheDatabaseDoes) {
  // Equally near tiles are told apart by their numbers, so the tile set must
  // number them as the copy a request used to search: the database's own
  // order without the narrower tiles.
  for (int k = 0; k < 60; ++k) {
    TILESDB.Insert("tile" + std::to_string(k), Tile{Color{}, 10 + k % 7 * 5, 40});
  }
  for (int64_t tileSize : {1, 20, 30, 41}) {
    TileDB copy = CloneTilesDB();
    std::vector<std::string> narrow;
    copy.ForEach([&](const std::string& key, const Tile& t) {
      if (t.width < tileSize) {
        narrow.push_back(key);
      }
    });
    for (const std::string& key : narrow) {
      copy.Erase(key);
    }
    std::vector<std::string> want;
    copy.ForEach([&](const std::string& key, const Tile&) { want.push_back(key); });
    const auto set = SizeTiles::Make(TILESDB, tileSize);
    std::vector<std::string> got;
    for (uint32_t id = 0; id < set->Count(); ++id) {
      got.push_back(set->Key(id));
    }
    EXPECT_EQ(got, want) << tileSize;
    EXPECT_EQ(set->Widths().size(), 60u);
  }
}

}  // namespace
}  // namespace mosaic
