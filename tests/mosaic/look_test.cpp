// MakeMosaic with a look of its own: the default look gives the plain mosaic
// to the bit, and each option changes the picture as it says (solid tiles
// and pictures make every block's tile readable from its colour).
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <map>
#include <optional>
#include <set>

#include "base/reader.hpp"
#include "fixtures.hpp"
#include "mosaic/base64.hpp"
#include "mosaic/matching.hpp"
#include "mosaic/mosaic.hpp"
#include "mosaic/nearest_index.hpp"
#include "mosaic/pipeline.hpp"
#include "mosaic/tiles.hpp"

namespace mosaic {
namespace {

namespace fs = std::filesystem;
using testing::PixelAt;
using testing::Rgb;

// Tile colours far apart from each other and from black.
Rgb paletteColor(int k) {
  return Rgb{static_cast<uint8_t>(40 + 50 * (k % 4)), static_cast<uint8_t>(40 + 50 * (k / 4 % 4)),
             static_cast<uint8_t>(k % 2 ? 80 : 210)};
}

int colorDistance(Rgb a, Rgb b) {
  return std::abs(a.r - b.r) + std::abs(a.g - b.g) + std::abs(a.b - b.b);
}

struct Made {
  base::Result<MosaicResult, MosaicError> result{MosaicError{}};
  Picture mosaic;
};

class LookTest : public ::testing::Test {
 protected:
  void SetUp() override { TILESDB.Reset(); }
  void TearDown() override { TILESDB.Reset(); }

  void makeTiles(int count, int side) {
    for (int k = 0; k < count; ++k) {
      testing::WriteFile(dir_.Path() / ("tile" + std::to_string(k) + ".jpg"),
                         testing::Jpeg(testing::Solid(side, side, paletteColor(k))));
    }
    testing::StdoutCapture quiet;
    LoadTiles(dir_.Str(), LoadMode::kCreateMap);
    colors_.clear();
    CloneTilesDB().ForEach([&](const std::string& key, const Tile& t) {
      const auto eight = [](double v) { return static_cast<uint8_t>(std::lround(v / 257)); };
      colors_[key] = Rgb{eight(t.color.r), eight(t.color.g), eight(t.color.b)};
    });
  }
  std::string tileKey(int k) const { return dir_.Str() + "/tile" + std::to_string(k) + ".jpg"; }
  Rgb tileColor(int k) const { return colors_.at(tileKey(k)); }
  int tileCount() const { return static_cast<int>(colors_.size()); }

  Made make(const Picture& picture, int64_t tileSize, const MosaicLook& look,
            MosaicOptions options = {}) {
    Made made;
    const std::string upload = testing::Jpeg(picture);
    base::StringReader reader(upload);
    testing::StdoutCapture quiet;
    options.tileCache = nullptr;
    made.result = MakeMosaic(Clock::now(), reader, tileSize, look, options);
    if (made.result.ok()) {
      auto decoded = DecodeJpeg(testing::Base64Decode(made.result->mosaic).value_or(""));
      EXPECT_TRUE(decoded.ok());
      if (decoded.ok()) {
        made.mosaic = std::move(*decoded);
      }
    }
    return made;
  }

  // The tile whose colour the pixel (x, y) of a mosaic shows, or -1 for black.
  int tileAt(const Picture& mosaic, int x, int y) const {
    const Rgb c = PixelAt(mosaic, x, y);
    if (c.r < 12 && c.g < 12 && c.b < 12) {
      return -1;
    }
    int best = 0;
    for (int k = 1; k < tileCount(); ++k) {
      if (colorDistance(c, tileColor(k)) < colorDistance(c, tileColor(best))) {
        best = k;
      }
    }
    EXPECT_LT(colorDistance(c, tileColor(best)), 24) << "at " << x << "," << y;
    return best;
  }

  testing::TempDir dir_;
  std::map<std::string, Rgb> colors_;
};

// Block (bx, by) of a 100 x 100 picture at tile size 25 has its top-left
// pixel in the colour of tile by * 4 + bx and the rest in another, so every
// block has exactly one nearest tile and the plain mosaic is the same
// whatever order the workers take tiles in.
TEST_F(LookTest, TheDefaultLookIsThePlainMosaicToTheBit) {
  makeTiles(16, 30);
  const Picture picture = testing::Painted(100, 100, [&](int x, int y) {
    const int k = (y / 25) * 4 + x / 25;
    return x % 25 == 0 && y % 25 == 0 ? tileColor(k) : tileColor((k + 5) % 16);
  });
  // The mosaic as the plain algorithm draws it: each block's tile decoded,
  // resized to the tile size and copied at the block's corner.
  Picture expected(picture.Bounds());
  for (int by = 0; by < 4; ++by) {
    for (int bx = 0; bx < 4; ++bx) {
      auto tile = DecodeJpeg(testing::ReadFile(tileKey(by * 4 + bx)));
      ASSERT_TRUE(tile.ok());
      const Picture resized = Resize(*tile, 25);
      DrawCopy(expected, Rect{bx * 25, by * 25, bx * 25 + 25, by * 25 + 25}, resized, Point{0, 0});
    }
  }
  auto expectedJpeg = EncodeJpeg(expected);
  ASSERT_TRUE(expectedJpeg.ok());
  const std::string expectedText = Base64Encode(*expectedJpeg);

  const std::string upload = testing::Jpeg(picture);
  base::StringReader plainReader(upload);
  testing::StdoutCapture quiet;
  auto plain = MakeMosaic(Clock::now(), plainReader, 25, MosaicOptions{.tileCache = nullptr});
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(plain->mosaic, expectedText);

  base::StringReader lookReader(upload);
  MosaicOptions keep{.tileCache = nullptr};
  keep.keepJpeg = true;
  auto extended = MakeMosaic(Clock::now(), lookReader, 25, MosaicLook{}, keep);
  ASSERT_TRUE(extended.ok());
  EXPECT_EQ(extended->mosaic, expectedText);
  EXPECT_EQ(extended->mosaicJpeg, *expectedJpeg);
  EXPECT_EQ(extended->original, plain->original);
}

TEST_F(LookTest, ScaleDrawsEachTileFromItsOwnPixelsAtScaleTimesTheTileSize) {
  makeTiles(16, 60);
  const Picture picture =
      testing::Painted(100, 100, [&](int x, int y) { return tileColor((y / 25) * 4 + x / 25); });
  MosaicLook look;
  look.scale = 2;
  const Made made = make(picture, 25, look);
  ASSERT_TRUE(made.result.ok()) << made.result.error().message;
  ASSERT_EQ(made.mosaic.Bounds(), (Rect{0, 0, 200, 200}));
  EXPECT_EQ(made.result->width, 200);
  EXPECT_EQ(made.result->summary.filled, 16u);
  for (int by = 0; by < 4; ++by) {
    for (int bx = 0; bx < 4; ++bx) {
      // The whole 50 x 50 block shows the tile, its far corner too.
      EXPECT_EQ(tileAt(made.mosaic, bx * 50 + 3, by * 50 + 3), by * 4 + bx);
      EXPECT_EQ(tileAt(made.mosaic, bx * 50 + 46, by * 50 + 46), by * 4 + bx);
    }
  }
}

// What a scaled block shows is the whole tile, as its matching saw it: a
// tile whose last fifth is green shows that green at the far side of each
// block (at tile size 20 a 100-pixel tile's top-left 80 pixels would not).
TEST_F(LookTest, AScaledBlockShowsTheWholeTileItWasMatchedBy) {
  testing::WriteFile(dir_.Path() / "striped.jpg",
                     testing::Jpeg(testing::Painted(100, 100, [](int x, int) {
                       return x < 80 ? Rgb{220, 30, 30} : Rgb{30, 220, 30};
                     })));
  {
    testing::StdoutCapture quiet;
    LoadTiles(dir_.Str(), LoadMode::kCreateMap);
  }
  MosaicLook look;
  look.scale = 4;
  look.repeatDistance = 0;
  const Made made = make(testing::Solid(40, 40, Rgb{200, 60, 40}), 20, look);
  ASSERT_TRUE(made.result.ok()) << made.result.error().message;
  ASSERT_EQ(made.mosaic.Bounds(), (Rect{0, 0, 160, 160}));
  for (int block = 0; block < 4; ++block) {
    const int x0 = block % 2 * 80;
    const int y0 = block / 2 * 80;
    const Rgb left = PixelAt(made.mosaic, x0 + 20, y0 + 40);
    const Rgb right = PixelAt(made.mosaic, x0 + 74, y0 + 40);
    EXPECT_GT(left.r, 150) << block;
    EXPECT_GT(right.g, 150) << block;
    EXPECT_LT(right.r, 90) << block;
  }
}

TEST_F(LookTest, ScaleLeavesOutTilesNarrowerThanTheDrawnBlockAndBoundsTheOutput) {
  makeTiles(4, 40);  // wide enough for tile size 20, not for 20 at scale 3
  const Picture picture = testing::Solid(24, 24, paletteColor(1));
  MosaicLook look;
  look.scale = 3;
  const Made narrow = make(picture, 20, look);
  ASSERT_TRUE(narrow.result.ok());
  EXPECT_EQ(narrow.result->summary.tiles, 0u);
  EXPECT_EQ(narrow.result->summary.filled, 0u);
  // Tile size 12 (at most 40 / 3) gives one block a quadrant, a tile each.
  EXPECT_EQ(narrow.result->summary.fillingTileSize, 12);

  const Made tooLarge = make(picture, 20, look, MosaicOptions{.maxPixels = uint64_t{24} * 24 * 8});
  ASSERT_FALSE(tooLarge.result.ok());
  EXPECT_EQ(tooLarge.result.error().kind, MosaicError::Kind::kTooLarge);
  EXPECT_EQ(tooLarge.result.error().message,
            "mosaic too large: 72x72 pixels at output scale 3, more than 4608");
}

TEST_F(LookTest, RepeatsFillEveryBlockAndNeverPlaceATileWithinTheDistanceOfItself) {
  makeTiles(16, 30);
  // Every block wants the same tile; the grids of the quadrants line up,
  // so blocks across a quadrant border are neighbours too. Blocks of 16
  // pixels are whole JPEG units, so neighbours do not bleed into them.
  const Picture picture = testing::Solid(192, 192, paletteColor(5));
  for (const int64_t distance : {0, 1, 2}) {
    MosaicLook look;
    look.repeatDistance = distance;
    const Made made = make(picture, 16, look);
    ASSERT_TRUE(made.result.ok());
    EXPECT_EQ(made.result->summary.filled, 144u);
    EXPECT_FALSE(made.result->summary.TilesRanOut());
    std::vector<int> grid(144);
    for (int by = 0; by < 12; ++by) {
      for (int bx = 0; bx < 12; ++bx) {
        grid[static_cast<size_t>(by) * 12 + static_cast<size_t>(bx)] =
            tileAt(made.mosaic, bx * 16 + 8, by * 16 + 8);
      }
    }
    int wanted = 0;
    for (int a = 0; a < 144; ++a) {
      wanted += grid[static_cast<size_t>(a)] == 5 ? 1 : 0;
      for (int b = a + 1; b < 144; ++b) {
        const bool near =
            std::abs(a % 12 - b % 12) <= distance && std::abs(a / 12 - b / 12) <= distance;
        if (near) {
          EXPECT_NE(grid[static_cast<size_t>(a)], grid[static_cast<size_t>(b)])
              << "distance " << distance << ": blocks " << a << " and " << b;
        }
      }
    }
    // The nearest tile is used as often as the rule lets it: every block at
    // distance 0, one block in each (d + 1) x (d + 1) square at least.
    // (Blocks at quadrant borders may give some of those up.)
    const int side = static_cast<int>(distance) + 1;
    EXPECT_GE(wanted * side * side * 2, 144) << "distance " << distance;
  }
}

TEST_F(LookTest, AverageMatchingFollowsTheBlockNotItsTopLeftPixel) {
  makeTiles(16, 30);
  // Each block's top-left pixel has tile 0's colour, the rest tile 9's.
  const Picture picture = testing::Painted(100, 100, [&](int x, int y) {
    return x % 25 == 0 && y % 25 == 0 ? tileColor(0) : tileColor(9);
  });
  MosaicLook look;
  look.repeatDistance = 0;
  const Made topLeft = make(picture, 25, look);
  look.matching = Matching::kAverage;
  const Made average = make(picture, 25, look);
  ASSERT_TRUE(topLeft.result.ok());
  ASSERT_TRUE(average.result.ok());
  EXPECT_EQ(tileAt(topLeft.mosaic, 60, 60), 0);
  EXPECT_EQ(tileAt(average.mosaic, 60, 60), 9);
}

// Matching in CIELAB compares colours as the eye does: for a mid grey a
// light grey tile is nearer there, a violet one nearer in RGB.
TEST_F(LookTest, LabMatchingTakesTheTileNearestAsTheEyeSeesIt) {
  const Rgb violet{100, 60, 180};
  const Rgb lightGrey{220, 220, 220};
  testing::WriteFile(dir_.Path() / "violet.jpg", testing::Jpeg(testing::Solid(30, 30, violet)));
  testing::WriteFile(dir_.Path() / "grey.jpg", testing::Jpeg(testing::Solid(30, 30, lightGrey)));
  {
    testing::StdoutCapture quiet;
    LoadTiles(dir_.Str(), LoadMode::kCreateMap);
  }
  const Picture picture = testing::Solid(64, 64, Rgb{120, 120, 120});
  MosaicLook look;
  look.repeatDistance = 0;
  for (const auto& [matching, want] :
       {std::pair{Matching::kAverage, violet}, std::pair{Matching::kLab, lightGrey}}) {
    look.matching = matching;
    const Made made = make(picture, 16, look);
    ASSERT_TRUE(made.result.ok());
    EXPECT_LT(colorDistance(PixelAt(made.mosaic, 40, 40), want), 24)
        << (matching == Matching::kLab ? "lab" : "average");
  }
  // Known points, 256 times the CIELAB coordinates.
  const auto near = [](const Color& got, double l, double a, double b) {
    return std::abs(got.r - l * 256) < 2 && std::abs(got.g - a * 256) < 2 &&
           std::abs(got.b - b * 256) < 2;
  };
  EXPECT_TRUE(near(ToLab(Color{65535, 65535, 65535}), 100, 0, 0));
  EXPECT_TRUE(near(ToLab(Color{0, 0, 0}), 0, 0, 0));
  EXPECT_TRUE(near(ToLab(Color{65535, 0, 0}), 53.2408, 80.0925, 67.2032));
}

TEST_F(LookTest, BlendLaysThatShareOfTheBlockColourOverItsTileOrOverBlack) {
  makeTiles(1, 30);
  const Rgb block{250, 20, 20};
  const Picture picture = testing::Solid(60, 60, block);
  const Rgb tile = tileColor(0);
  struct Case {
    int percent;
    bool repeats;
  };
  for (const Case c : {Case{0, true}, Case{50, true}, Case{100, true}, Case{50, false}}) {
    MosaicLook look;
    look.blendPercent = c.percent;
    if (c.repeats) {
      look.repeatDistance = 0;
    }
    const Made made = make(picture, 30, look);
    ASSERT_TRUE(made.result.ok());
    const auto mixed = [&](Rgb under) {
      const auto mix = [&](uint8_t t, uint8_t b) {
        return (t * (100 - c.percent) + b * c.percent) / 100;
      };
      return Rgb{static_cast<uint8_t>(mix(under.r, block.r)),
                 static_cast<uint8_t>(mix(under.g, block.g)),
                 static_cast<uint8_t>(mix(under.b, block.b))};
    };
    // Without repeats the one tile fills one of the four blocks; the other
    // three blend over black.
    int overTile = 0;
    int overBlack = 0;
    for (const Point at : {Point{15, 15}, Point{45, 15}, Point{15, 45}, Point{45, 45}}) {
      const Rgb seen = PixelAt(made.mosaic, at.x, at.y);
      overTile += colorDistance(seen, mixed(tile)) < 12 ? 1 : 0;
      overBlack += colorDistance(seen, mixed(Rgb{})) < 12 ? 1 : 0;
    }
    EXPECT_EQ(overTile, c.repeats ? 4 : 1) << c.percent;
    if (!c.repeats) {
      EXPECT_EQ(overBlack, 3) << c.percent;
    }
  }
}

TEST_F(LookTest, LooksOutsideTheirRangesAreRefusedBeforeAnyWork) {
  makeTiles(1, 30);
  struct Case {
    MosaicLook look;
    const char* message;
  };
  MosaicLook scale0;
  scale0.scale = 0;
  MosaicLook scale5;
  scale5.scale = 5;
  MosaicLook far;
  far.repeatDistance = 26;
  MosaicLook negative;
  negative.repeatDistance = -1;
  MosaicLook blend;
  blend.blendPercent = 101;
  for (const Case& c : {Case{scale0, "output scale must be 1, 2, 3 or 4, got 0"},
                        Case{scale5, "output scale must be 1, 2, 3 or 4, got 5"},
                        Case{far, "repeat distance must be 0 to 25 blocks, got 26"},
                        Case{negative, "repeat distance must be 0 to 25 blocks, got -1"},
                        Case{blend, "blend must be 0 to 100 percent, got 101"}}) {
    const Made made = make(testing::Solid(20, 20, Rgb{1, 2, 3}), 10, c.look);
    ASSERT_FALSE(made.result.ok());
    EXPECT_EQ(made.result.error().kind, MosaicError::Kind::kBadLook);
    EXPECT_EQ(made.result.error().message, c.message);
  }
}

// A job nobody waits for stops: asked before the picture is decoded, then by
// each worker at each row and before encoding. With no tiles every block
// would print its line, so the lines show how far the workers went.
TEST_F(LookTest, AnAbandonedJobStopsAtTheNextRowWithoutItsLines) {
  const std::string upload = testing::Jpeg(testing::Solid(64, 64, paletteColor(1)));
  MosaicLook look;
  look.repeatDistance = 1;
  struct Case {
    const char* name;
    int wantedAsks;  // asks answered "still wanted" before it is abandoned
    bool made;
    size_t lines;
  };
  for (const Case c :
       {Case{"never abandoned", 1 << 30, true, 64}, Case{"before decoding", 0, false, 0},
        Case{"once the workers run", 1, false, 0}}) {
    std::atomic<int> asks{0};
    MosaicOptions options{.tileCache = nullptr};
    options.abandoned = [&] { return asks.fetch_add(1) >= c.wantedAsks; };
    base::StringReader reader(upload);
    testing::StdoutCapture out;
    auto made = MakeMosaic(Clock::now(), reader, 8, look, options);
    EXPECT_EQ(made.ok(), c.made) << c.name;
    if (!made.ok()) {
      EXPECT_EQ(made.error().kind, MosaicError::Kind::kAbandoned) << c.name;
    }
    EXPECT_EQ(out.Lines().size(), c.lines) << c.name;
  }
}

// Removing a few entries and putting them back leaves the index answering
// exactly as before, whatever was taken out.
TEST(NearestIndexRestore, PutsBackWhatWasRemovedAndNothingElse) {
  NearestIndex index;
  std::vector<Color> colors;
  for (int64_t i = 0; i < 2000; ++i) {
    colors.push_back(Color{static_cast<double>(i * 7919 % 65536),
                           static_cast<double>(i * 104729 % 65536),
                           static_cast<double>(i * 1299709 % 65536)});
    index.Add(colors.back());
  }
  index.Prepare();
  const auto nearestLinear = [&](const Color& target, const std::set<uint32_t>& gone) {
    int64_t best = -1;
    for (uint32_t id = 0; id < colors.size(); ++id) {
      if (gone.count(id) == 0 &&
          (best < 0 || squaredDistance(target, colors[id]) <
                           squaredDistance(target, colors[static_cast<size_t>(best)]))) {
        best = id;
      }
    }
    return best;
  };
  // Equally near entries may be told apart otherwise: compare distances.
  const auto distanceTo = [&](const Color& target, int64_t id) {
    return id < 0 ? -1.0 : squaredDistance(target, colors[static_cast<size_t>(id)]);
  };
  std::set<uint32_t> gone = {3, 4, 5};
  for (const uint32_t id : gone) {
    index.Remove(id);
  }
  for (int round = 0; round < 200; ++round) {
    const Color target = colors[static_cast<size_t>(round * 13 % 2000)];
    std::vector<uint32_t> excluded;
    excluded.reserve(20);
    for (int k = 0; k < 20; ++k) {
      excluded.push_back(static_cast<uint32_t>((round * 31 + k * 97) % 2000));
    }
    std::set<uint32_t> without = gone;
    without.insert(excluded.begin(), excluded.end());
    for (const uint32_t id : excluded) {
      index.Remove(id);
    }
    EXPECT_EQ(distanceTo(target, index.Nearest(target)),
              distanceTo(target, nearestLinear(target, without)));
    for (const uint32_t id : excluded) {
      if (gone.count(id) == 0) {
        index.Restore(id);
      }
    }
    EXPECT_EQ(index.Size(), 2000u - gone.size());
    EXPECT_EQ(distanceTo(target, index.Nearest(target)),
              distanceTo(target, nearestLinear(target, gone)));
  }
}

// The chooser keeps the tiles placed near a block out of its search as a
// window sliding along the rows. Tile k lies k away from the target, so the
// right answer is the lowest id placed nowhere within the distance: checked
// against every block placed so far, in all four quadrants, for distances,
// block sizes and picture sizes whose quadrant grids do not line up.
TEST(RepeatChooserWindow, TakesTheNearestTileNotPlacedWithinTheDistance) {
  NearestIndex index;
  for (int k = 0; k < 400; ++k) {
    index.Add(Color{static_cast<double>(k), 0, 0});
  }
  index.Prepare();
  struct Case {
    int width, height;
    int64_t blockSize, distance;
  };
  for (const Case c : {Case{97, 61, 4, 0}, Case{97, 61, 4, 1}, Case{97, 61, 5, 3},
                       Case{130, 90, 7, 5}, Case{41, 200, 3, 7}}) {
    const std::array<Rect, 4> table = quadrants(Rect{0, 0, c.width, c.height});
    RepeatGrid grid(table, c.blockSize, c.distance);
    struct PlacedBlock {
      Point at;
      int64_t id;
    };
    std::vector<PlacedBlock> placed;
    const int64_t reach = c.distance * c.blockSize;
    // Quadrants one after another, but interleaved by row so that blocks
    // near a border see tiles of the others.
    std::array<std::optional<RepeatChooser>, 4> choosers;
    std::array<Point, 4> next{};
    for (size_t q = 0; q < 4; ++q) {
      choosers[q].emplace(index, grid, q);
      next[q] = Point{table[q].x0, table[q].y0};
    }
    for (bool any = true; any;) {
      any = false;
      for (size_t q = 0; q < 4; ++q) {
        Point& at = next[q];
        if (table[q].Empty() || at.y >= table[q].y1) {
          continue;
        }
        any = true;
        std::set<int64_t> near;
        for (const PlacedBlock& p : placed) {
          if (std::abs(int64_t{p.at.x} - at.x) <= reach &&
              std::abs(int64_t{p.at.y} - at.y) <= reach) {
            near.insert(p.id);
          }
        }
        int64_t expected = 0;
        while (near.count(expected) != 0) {
          ++expected;
        }
        const int64_t id = choosers[q]->Take(Color{0, 0, 0}, at);
        ASSERT_EQ(id, expected) << c.width << "x" << c.height << " size " << c.blockSize
                                << " distance " << c.distance << " at " << at.x << "," << at.y;
        placed.push_back(PlacedBlock{at, id});
        at.x = static_cast<int>(at.x + c.blockSize);
        if (at.x >= table[q].x1) {
          at = Point{table[q].x0, static_cast<int>(at.y + c.blockSize)};
        }
      }
    }
  }
}

}  // namespace
}  // namespace mosaic
