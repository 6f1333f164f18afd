// Colour distance, the tile database with its nearest-tile search, and Resize.
#include <gtest/gtest.h>

#include <cstring>

#include <cmath>
#include <map>
#include <random>
#include <set>

#include "fixtures.hpp"
#include "mosaic/matching.hpp"
#include "mosaic/tile_db.hpp"

namespace mosaic {
namespace {

using testing::PixelAt;
using testing::Rgb;

Tile tileOf(Color c) {
  return Tile{c, 100, 100};
}

TEST(Distance, EuclideanOnTheSixteenBitScale) {
  const Color black{0, 0, 0};
  const Color white{65535, 65535, 65535};
  EXPECT_EQ(distance(white, white), 0.0);
  EXPECT_DOUBLE_EQ(distance(black, white), 65535 * std::sqrt(3.0));
  EXPECT_EQ(distance(Color{0, 3, 0}, Color{4, 0, 0}), 5.0);
  EXPECT_EQ(distance(Color{1, 2, 3}, Color{7, 5, 1}), distance(Color{7, 5, 1}, Color{1, 2, 3}));
}

TEST(TileDBMap, InsertFindEraseAndVisitEveryEntryOnce) {
  TileDB db;
  db.Insert("tiles/a.jpg", tileOf(Color{1, 2, 3}));
  db.Insert("tiles/b.jpg", tileOf(Color{4, 5, 6}));
  db.Insert("tiles/a.jpg", Tile{Color{7, 8, 9}, 30, 20});  // replaces
  EXPECT_EQ(db.Size(), 2u);
  ASSERT_NE(db.Find("tiles/a.jpg"), nullptr);
  EXPECT_EQ(*db.Find("tiles/a.jpg"), (Tile{Color{7, 8, 9}, 30, 20}));
  EXPECT_EQ(db.Find("tiles/c.jpg"), nullptr);

  std::multiset<std::string> seen;
  db.ForEach([&](const std::string& key, const Tile&) { seen.insert(key); });
  EXPECT_EQ(seen, (std::multiset<std::string>{"tiles/a.jpg", "tiles/b.jpg"}));

  TileDB copy = db;
  EXPECT_TRUE(copy.Erase("tiles/a.jpg"));
  EXPECT_FALSE(copy.Erase("tiles/a.jpg"));
  EXPECT_EQ(copy.Size(), 1u);
  EXPECT_EQ(db.Size(), 2u);  // the original keeps its entries
}

TEST(Nearest, OneTileIsReturnedWhateverTheTargetThenNothing) {
  TileDB db;
  db.Insert("tiles/only.jpg", tileOf(Color{65535, 0, 0}));
  EXPECT_EQ(Nearest(Color{0, 0, 65535}, db), "tiles/only.jpg");
  EXPECT_TRUE(db.Empty());
  EXPECT_EQ(Nearest(Color{0, 0, 65535}, db), "");
  EXPECT_EQ(Nearest(Color{}, db), "");
}

TEST(Nearest, EqualDistanceTiesGiveEitherAndKeepTheOther) {
  // Both at distance 100 from the target: whichever comes first is taken.
  std::set<std::string> firstPicks;
  for (int round = 0; round < 20; ++round) {
    TileDB db;
    db.Insert("tiles/low.jpg", tileOf(Color{900, 1000, 1000}));
    db.Insert("tiles/high.jpg", tileOf(Color{1100, 1000, 1000}));
    db.Insert("tiles/far.jpg", tileOf(Color{60000, 0, 0}));
    const std::string first = Nearest(Color{1000, 1000, 1000}, db);
    ASSERT_TRUE(first == "tiles/low.jpg" || first == "tiles/high.jpg") << first;
    firstPicks.insert(first);
    const std::string second = Nearest(Color{1000, 1000, 1000}, db);
    EXPECT_NE(second, first);
    EXPECT_TRUE(second == "tiles/low.jpg" || second == "tiles/high.jpg") << second;
    EXPECT_EQ(Nearest(Color{1000, 1000, 1000}, db), "tiles/far.jpg");
  }
}

// The plain definition: a linear scan for the smallest distance.
double smallestDistance(const TileDB& db, const Color& target) {
  double best = INFINITY;
  db.ForEach(
      [&](const std::string&, const Tile& t) { best = std::min(best, distance(target, t.color)); });
  return best;
}

TEST(Nearest, AlwaysAtTheSmallestDistanceUntilEveryTileIsUsed) {
  // Random tiles (clustered, with duplicates and exact ties) against random
  // targets: each answer is at the smallest distance among the tiles left,
  // is never handed out twice, and the database runs out exactly at the end.
  std::mt19937_64 random(7);
  for (int trial = 0; trial < 6; ++trial) {
    TileDB db;
    const int n = 50 + trial * 300;
    std::uniform_real_distribution<double> any(0, 65535);
    std::uniform_int_distribution<int> grid(0, 8);
    for (int i = 0; i < n; ++i) {
      Color c = i % 3 == 0
                    ? Color{grid(random) * 8191.0, grid(random) * 8191.0, grid(random) * 8191.0}
                    : Color{any(random), any(random), any(random) / 8};
      db.Insert("tile" + std::to_string(i), tileOf(c));
    }
    std::map<std::string, Color> colors;
    db.ForEach([&](const std::string& key, const Tile& t) { colors[key] = t.color; });
    std::set<std::string> handedOut;
    for (int i = 0; i < n; ++i) {
      const Color target = i % 4 == 0 ? Color{grid(random) * 8191.0, 0, 0}
                                      : Color{any(random), any(random), any(random)};
      const double best = smallestDistance(db, target);
      const std::string key = Nearest(target, db);
      ASSERT_TRUE(colors.contains(key)) << key;
      EXPECT_EQ(distance(target, colors[key]), best) << "trial " << trial << " step " << i;
      EXPECT_TRUE(handedOut.insert(key).second) << key;
      EXPECT_EQ(db.Find(key), nullptr);
      EXPECT_EQ(db.Size(), static_cast<size_t>(n - i - 1));
    }
    EXPECT_EQ(Nearest(Color{}, db), "");
  }
}

TEST(Nearest, TargetsCrowdedIntoOneColourHollowOutTheTilesExactly) {
  // Most targets near one sky blue use up the tiles around it first; later
  // searches must reach far across the emptied space and still be exact.
  std::mt19937_64 random(11);
  std::uniform_real_distribution<double> any(0, 65535);
  std::normal_distribution<double> noise(0, 1500);
  TileDB db;
  std::map<std::string, Color> colors;
  for (int i = 0; i < 4000; ++i) {
    const Color c{any(random), any(random), any(random)};
    db.Insert("t" + std::to_string(i), tileOf(c));
    colors["t" + std::to_string(i)] = c;
  }
  for (int i = 0; i < 4000; ++i) {
    const Color target =
        i % 10 == 9 ? Color{any(random), any(random), any(random)}
                    : Color{30000 + noise(random), 40000 + noise(random), 60000 + noise(random)};
    const double best = smallestDistance(db, target);
    const std::string key = Nearest(target, db);
    ASSERT_TRUE(colors.contains(key)) << i;
    ASSERT_EQ(distance(target, colors[key]), best) << "step " << i;
  }
  EXPECT_TRUE(db.Empty());
}

TEST(Nearest, DistancesTooCloseForSinglePrecisionAreStillTellApart) {
  // Each pair differs in distance far below float resolution; the strictly
  // nearer one must win every time, among many far-away decoys.
  std::mt19937_64 random(3);
  std::uniform_real_distribution<double> any(0, 65535);
  for (int trial = 0; trial < 200; ++trial) {
    TileDB db;
    for (int i = 0; i < 40; ++i) {
      db.Insert("decoy" + std::to_string(i), tileOf(Color{any(random), any(random), 65535}));
    }
    const Color target{any(random) / 2 + 10000, any(random) / 2 + 10000, 1000};
    const double gap = 900 + trial;
    const double tiny = 1e-9 * (trial % 7 + 1);
    db.Insert("nearer", tileOf(Color{target.r + gap, target.g, target.b}));
    db.Insert("farther", tileOf(Color{target.r, target.g - gap - tiny, target.b}));
    ASSERT_LT(distance(target, db.Find("nearer")->color),
              distance(target, db.Find("farther")->color));
    EXPECT_EQ(Nearest(target, db), "nearer") << trial;
    EXPECT_EQ(Nearest(target, db), "farther") << trial;
  }
}

TEST(Nearest, ColoursOutsideTheSixteenBitRangeAreHandledExactly) {
  TileDB db;
  db.Insert("huge", tileOf(Color{1e300, 0, 0}));
  db.Insert("negative", tileOf(Color{-5e10, -5e10, -5e10}));
  db.Insert("origin", tileOf(Color{0, 0, 0}));
  EXPECT_EQ(Nearest(Color{-1e10, -1e10, -1e10}, db), "origin");
  EXPECT_EQ(Nearest(Color{-1e11, -1e11, -1e11}, db), "negative");
  EXPECT_EQ(Nearest(Color{0, 0, 0}, db), "huge");
  EXPECT_TRUE(db.Empty());
}

TEST(Nearest, InsertionsAndRemovalsByKeyBetweenSearchesAreSeen) {
  TileDB db;
  db.Insert("a", tileOf(Color{0, 0, 0}));
  db.Insert("b", tileOf(Color{30000, 0, 0}));
  EXPECT_EQ(Nearest(Color{100, 0, 0}, db), "a");
  db.Insert("c", tileOf(Color{200, 0, 0}));  // added after the index was built
  EXPECT_TRUE(db.Erase("b"));
  EXPECT_EQ(Nearest(Color{29000, 0, 0}, db), "c");
  EXPECT_EQ(Nearest(Color{29000, 0, 0}, db), "");
}

Picture numbered(int w, int h) {
  // Each pixel tells its own coordinates.
  return testing::Painted(w, h, [](int x, int y) {
    return Rgb{static_cast<uint8_t>(x), static_cast<uint8_t>(y), static_cast<uint8_t>(x ^ y)};
  });
}

TEST(Resize, PointSamplesByTheTruncatedFactor) {
  struct Case {
    int w, h;
    int64_t newWidth;
    int wantW, wantH, factor;
  };
  const std::vector<Case> cases = {
      {200, 200, 30, 33, 33, 6},     // 200 / 30 = 6, 200 / 6 = 33
      {200, 200, 200, 200, 200, 1},  // unchanged
      {200, 200, 150, 200, 200, 1},  // factor 1: wider than asked
      {200, 200, 100, 100, 100, 2},  // every second pixel
      {101, 101, 50, 50, 50, 2},     // column 100 would land at 50: dropped
      {100, 50, 30, 33, 16, 3},      // landscape keeps its aspect
      {1, 1, 1, 1, 1, 1},
  };
  for (const Case& c : cases) {
    const Picture in = numbered(c.w, c.h);
    const Picture out = Resize(in, c.newWidth);
    ASSERT_EQ(out.Bounds(), (Rect{0, 0, c.wantW, c.wantH})) << c.w << " to " << c.newWidth;
    for (int j = 0; j < c.wantH; ++j) {
      for (int i = 0; i < c.wantW; ++i) {
        ASSERT_EQ(PixelAt(out, i, j), PixelAt(in, i * c.factor, j * c.factor))
            << c.w << " to " << c.newWidth << " at " << i << "," << j;
      }
    }
  }
  // The example spelled out: pixel (1, 1) of 200 -> 30 is source (6, 6).
  EXPECT_EQ(PixelAt(Resize(numbered(200, 200), 30), 1, 1), (Rgb{6, 6, 0}));
}

// At an output scale the tile is sampled that much finer over the same
// part that Resize shows: a 100-pixel tile at tile size 20 and scale 4 is
// drawn 80 wide from all of its width, its far columns included.
TEST(ResizeScaled, SamplesTheWholeResizedPartFiner) {
  const Picture in = numbered(100, 60);
  const Picture out = ResizeScaled(in, 20, 4);  // ratio 5: 20 x 12, four times finer
  ASSERT_EQ(out.Bounds(), (Rect{0, 0, 80, 48}));
  for (const auto& [i, j] :
       {std::pair{0, 0}, std::pair{1, 3}, std::pair{79, 47}, std::pair{64, 10}}) {
    EXPECT_EQ(PixelAt(out, i, j), PixelAt(in, i * 5 / 4, j * 5 / 4)) << i << "," << j;
  }
  EXPECT_EQ(PixelAt(out, 79, 0), PixelAt(in, 98, 0));
  // Scale 1 is Resize.
  const Picture plain = ResizeScaled(in, 30, 1);
  const Picture resized = Resize(in, 30);
  ASSERT_EQ(plain.Bounds(), resized.Bounds());
  EXPECT_EQ(0, std::memcmp(plain.Data(), resized.Data(), plain.SizeBytes()));
}

TEST(Resize, WidthsWithoutAWholeFactorGiveAnUnchangedCopy) {
  const Picture in = numbered(20, 10);
  for (int64_t newWidth : {int64_t{0}, int64_t{-5}, int64_t{21}, INT64_MAX, INT64_MIN}) {
    const Picture out = Resize(in, newWidth);
    ASSERT_EQ(out.Bounds(), in.Bounds()) << newWidth;
    EXPECT_EQ(PixelAt(out, 19, 9), PixelAt(in, 19, 9));
  }
  EXPECT_TRUE(Resize(Picture(), 10).Bounds().Empty());
}

}  // namespace
}  // namespace mosaic
