// MakeMosaic end to end on small pictures and tile directories made here:
// which blocks get which tiles, what stays black, the printed lines, the
// errors returned before any task starts, and the quadrant table.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <mutex>
#include <random>
#include <regex>
#include <set>
#include <thread>
#include <utility>

#include "fixtures.hpp"
#include "mosaic/mosaic.hpp"
#include "mosaic/pipeline.hpp"
#include "mosaic/summary.hpp"
#include "mosaic/tiles.hpp"

namespace mosaic {
namespace {

namespace fs = std::filesystem;
using testing::PixelAt;
using testing::Rgb;
using testing::StdoutCapture;

constexpr char kUsedUp[] = "error opening file when creating mosaic: ";

// The 16 tile colours: far apart, none near black.
Rgb paletteColor(int k) {
  return Rgb{static_cast<uint8_t>(40 + 60 * (k % 4)), static_cast<uint8_t>(40 + 60 * (k / 4)),
             static_cast<uint8_t>(k % 2 ? 90 : 200)};
}

int colorDistance(Rgb a, Rgb b) {
  return std::abs(a.r - b.r) + std::abs(a.g - b.g) + std::abs(a.b - b.b);
}

bool isBlack(Rgb c) {
  return c.r < 12 && c.g < 12 && c.b < 12;
}

// The mean colour of the 5 x 5 pixels around (x, y): JPEG at quality 75
// rings near block edges, the mean is steadier than one pixel.
Rgb windowMean(const Picture& picture, int x, int y) {
  int sum[3] = {0, 0, 0};
  int n = 0;
  for (int dy = -2; dy <= 2; ++dy) {
    for (int dx = -2; dx <= 2; ++dx) {
      const int px = std::clamp(x + dx, 0, picture.Width() - 1);
      const int py = std::clamp(y + dy, 0, picture.Height() - 1);
      const Rgb c = PixelAt(picture, px, py);
      sum[0] += c.r;
      sum[1] += c.g;
      sum[2] += c.b;
      ++n;
    }
  }
  return Rgb{static_cast<uint8_t>(sum[0] / n), static_cast<uint8_t>(sum[1] / n),
             static_cast<uint8_t>(sum[2] / n)};
}

struct Outcome {
  base::Result<MosaicResult, MosaicError> result{MosaicError{}};
  std::vector<std::string> lines;
  Picture mosaic;
};

class PipelineTest : public ::testing::Test {
 protected:
  void SetUp() override { TILESDB.Reset(); }
  void TearDown() override { TILESDB.Reset(); }

  // Writes solid tiles of the first `count` palette colours and loads them;
  // remembers each tile's decoded colour.
  void makeTiles(int count, int width = 30, int height = 30) {
    for (int k = 0; k < count; ++k) {
      addTile("tile" + std::to_string(k) + ".jpg", paletteColor(k), width, height);
    }
    load();
  }
  void addTile(const std::string& name, Rgb color, int width, int height) {
    testing::WriteFile(dir_.Path() / name, testing::Jpeg(testing::Solid(width, height, color)));
  }
  void load() {
    StdoutCapture out;
    LoadTiles(dir_.Str(), LoadMode::kCreateMap);
    tileColors_.clear();
    CloneTilesDB().ForEach([&](const std::string& key, const Tile& t) {
      tileColors_[key] = Rgb{static_cast<uint8_t>(std::lround(t.color.r / 257)),
                             static_cast<uint8_t>(std::lround(t.color.g / 257)),
                             static_cast<uint8_t>(std::lround(t.color.b / 257))};
    });
  }
  // The tile's decoded colour, as a block target must carry it to match exactly.
  Rgb tileColor(int k) const {
    return tileColors_.at(dir_.Str() + "/tile" + std::to_string(k) + ".jpg");
  }

  Outcome make(const Picture& picture, int64_t tileSize, const MosaicOptions& options = {}) {
    return makeFrom(testing::Jpeg(picture), tileSize, options);
  }
  Outcome makeFrom(const std::string& upload, int64_t tileSize, const MosaicOptions& options = {}) {
    Outcome run;
    base::StringReader reader(upload);
    StdoutCapture out;
    run.result = MakeMosaic(Clock::now(), reader, tileSize, options);
    run.lines = out.Lines();
    if (run.result.ok()) {
      auto bytes = testing::Base64Decode(run.result->mosaic);
      EXPECT_TRUE(bytes.has_value());
      auto decoded = DecodeJpeg(bytes.value_or(""));
      EXPECT_TRUE(decoded.ok());
      if (decoded.ok()) {
        run.mosaic = std::move(*decoded);
      }
    }
    return run;
  }

  // Which tile (by palette index) fills the block whose centre is (x, y), or
  // -1 for a black block.
  int tileAt(const Picture& mosaic, int x, int y, int count) const {
    const Rgb c = windowMean(mosaic, x, y);
    if (isBlack(c)) {
      return -1;
    }
    int best = 0;
    for (int k = 1; k < count; ++k) {
      if (colorDistance(c, tileColor(k)) < colorDistance(c, tileColor(best))) {
        best = k;
      }
    }
    EXPECT_LT(colorDistance(c, tileColor(best)), 30) << "at " << x << "," << y;
    return best;
  }

  // A picture of size x size whose block (bx, by) of `block` pixels has its
  // top-left pixel in tile colour order[...] and the rest in another colour,
  // so that only the top-left pixel can explain a match.
  Picture blockPicture(int size, int block, int count) const {
    const int perRow = (size + block - 1) / block;
    return testing::Painted(size, size, [&](int x, int y) {
      const int k = ((y / block) * perRow + x / block) % count;
      if (x % block == 0 && y % block == 0) {
        return tileColor(k);
      }
      return tileColor((k + 5) % count);
    });
  }

  testing::TempDir dir_;
  std::map<std::string, Rgb> tileColors_;
};

TEST_F(PipelineTest, EveryBlockGetsTheTileNearestItsTopLeftPixelAndNoTileTwice) {
  makeTiles(16);
  const Outcome run = make(blockPicture(100, 25, 16), 25);
  ASSERT_TRUE(run.result.ok()) << run.result.error().message;
  EXPECT_TRUE(run.lines.empty()) << run.lines.front();
  ASSERT_EQ(run.mosaic.Bounds(), (Rect{0, 0, 100, 100}));
  std::set<int> used;
  for (int by = 0; by < 4; ++by) {
    for (int bx = 0; bx < 4; ++bx) {
      const int k = tileAt(run.mosaic, bx * 25 + 12, by * 25 + 12, 16);
      EXPECT_EQ(k, by * 4 + bx) << "block " << bx << "," << by;
      used.insert(k);
    }
  }
  EXPECT_EQ(used.size(), 16u);
}

TEST_F(PipelineTest, WhenTilesRunOutTheRestStaysBlackWithOneLineEach) {
  makeTiles(10);
  const Outcome run = make(blockPicture(100, 25, 10), 25);
  ASSERT_TRUE(run.result.ok());
  EXPECT_EQ(run.lines, std::vector<std::string>(6, kUsedUp));
  std::multiset<int> filled;
  int black = 0;
  for (int by = 0; by < 4; ++by) {
    for (int bx = 0; bx < 4; ++bx) {
      const int k = tileAt(run.mosaic, bx * 25 + 12, by * 25 + 12, 10);
      k < 0 ? ++black : (filled.insert(k), 0);
    }
  }
  EXPECT_EQ(black, 6);
  EXPECT_EQ(filled.size(), 10u);
  EXPECT_EQ(std::set<int>(filled.begin(), filled.end()).size(), 10u);  // each tile once
}

TEST(Quadrants, OddSizesGiveTheRightAndBottomQuadrantsTheExtraColumnAndRow) {
  EXPECT_EQ(quadrants(Rect{0, 0, 101, 101}),
            (std::array<Rect, 4>{Rect{0, 0, 50, 50}, Rect{50, 0, 101, 50}, Rect{0, 50, 50, 101},
                                 Rect{50, 50, 101, 101}}));
  EXPECT_EQ(quadrants(Rect{0, 0, 1, 7}), (std::array<Rect, 4>{Rect{0, 0, 0, 3}, Rect{0, 0, 1, 3},
                                                              Rect{0, 3, 0, 7}, Rect{0, 3, 1, 7}}));
}

TEST_F(PipelineTest, OddPictureSizeStartsEachQuadrantsGridAtItsOwnCorner) {
  // 101 x 101 with tile size 25: the left and top quadrants (50) have two
  // blocks a side, the right and bottom ones (51) three, the last one pixel
  // wide: 4 + 6 + 6 + 9 = 25 blocks for 16 tiles, so 9 lines.
  makeTiles(16);
  const Outcome run = make(testing::Solid(101, 101, Rgb{100, 100, 150}), 25);
  ASSERT_TRUE(run.result.ok());
  EXPECT_EQ(run.mosaic.Bounds(), (Rect{0, 0, 101, 101}));
  EXPECT_EQ(run.lines, std::vector<std::string>(9, kUsedUp));
}

TEST_F(PipelineTest, OnePixelWidePictureIsBuiltFromTheRightQuadrants) {
  makeTiles(16);
  const Outcome run = make(testing::Solid(1, 40, Rgb{200, 40, 40}), 5);
  ASSERT_TRUE(run.result.ok()) << run.result.error().message;
  EXPECT_TRUE(run.lines.empty());  // 4 + 4 blocks, 16 tiles
  ASSERT_EQ(run.mosaic.Bounds(), (Rect{0, 0, 1, 40}));
  for (int y = 0; y < 40; y += 5) {
    EXPECT_FALSE(isBlack(PixelAt(run.mosaic, 0, y + 2))) << y;
  }
}

TEST_F(PipelineTest, TileSizeBeyondHalfThePictureGivesOneClippedBlockPerQuadrant) {
  makeTiles(4, 100, 100);
  const Picture picture = testing::Painted(
      100, 100, [&](int x, int y) { return tileColor((y < 50 ? 0 : 2) + (x < 50 ? 0 : 1)); });
  const Outcome run = make(picture, 60);
  ASSERT_TRUE(run.result.ok());
  EXPECT_TRUE(run.lines.empty());
  for (int q = 0; q < 4; ++q) {
    const int x0 = q % 2 * 50;
    const int y0 = q / 2 * 50;
    // Each quadrant is one block of its own tile, cut at the quadrant's edge.
    EXPECT_EQ(tileAt(run.mosaic, x0 + 5, y0 + 5, 4), q);
    EXPECT_EQ(tileAt(run.mosaic, x0 + 45, y0 + 45, 4), q);
  }
}

TEST_F(PipelineTest, LandscapeTileLeavesTheBlocksBottomRowsBlack) {
  // 100 x 50 resized to 30 is 33 x 16: rows 16 to 29 of its block stay black.
  addTile("wide.jpg", Rgb{250, 200, 0}, 100, 50);
  load();
  const Outcome run = make(testing::Solid(60, 60, Rgb{250, 200, 0}), 30);
  ASSERT_TRUE(run.result.ok());
  EXPECT_EQ(run.lines, std::vector<std::string>(3, kUsedUp));
  int found = 0;
  for (int q = 0; q < 4; ++q) {
    const int x0 = q % 2 * 30;
    const int y0 = q / 2 * 30;
    if (isBlack(PixelAt(run.mosaic, x0 + 15, y0 + 5))) {
      continue;
    }
    ++found;
    EXPECT_FALSE(isBlack(PixelAt(run.mosaic, x0 + 28, y0 + 12)));
    EXPECT_TRUE(isBlack(PixelAt(run.mosaic, x0 + 15, y0 + 22)));
  }
  EXPECT_EQ(found, 1);
}

TEST_F(PipelineTest, TilesNarrowerThanTheTileSizeAreLeftOut) {
  addTile("narrow.jpg", Rgb{255, 0, 0}, 10, 80);
  addTile("wide.jpg", Rgb{0, 0, 255}, 40, 40);
  load();
  const Outcome run = make(testing::Solid(40, 40, Rgb{255, 0, 0}), 20);
  ASSERT_TRUE(run.result.ok());
  // Four blocks, one usable tile: the narrow red one is never placed.
  EXPECT_EQ(run.lines, std::vector<std::string>(3, kUsedUp));
  int blue = 0;
  for (int q = 0; q < 4; ++q) {
    const Rgb c = PixelAt(run.mosaic, q % 2 * 20 + 10, q / 2 * 20 + 10);
    EXPECT_LT(c.r, 40);
    blue += c.b > 200;
  }
  EXPECT_EQ(blue, 1);
}

// A tile size up to the picture's larger side makes one block a quadrant;
// a larger one, up to the largest a form can send, is refused before any
// work, naming the largest the picture takes.
TEST_F(PipelineTest, TileSizesLargerThanThePictureAreRefused) {
  makeTiles(4, 100, 100);
  const Picture picture = testing::Solid(30, 20, Rgb{1, 2, 3});
  const Outcome fits = make(picture, 30);
  ASSERT_TRUE(fits.result.ok());
  EXPECT_EQ(fits.result->summary.blocks, 4u);
  for (int64_t tileSize : {int64_t{31}, int64_t{INT32_MAX} + 1, INT64_MAX}) {
    const Outcome run = make(picture, tileSize);
    ASSERT_FALSE(run.result.ok()) << tileSize;
    EXPECT_EQ(run.result.error().kind, MosaicError::Kind::kBadTileSize);
    EXPECT_EQ(run.result.error().message,
              "tile size " + std::to_string(tileSize) +
                  " is larger than the picture (30x20 pixels): at most 30");
    EXPECT_EQ(run.result.error().suggestedTileSize, 30);
    EXPECT_TRUE(run.lines.empty());
  }
}

TEST_F(PipelineTest, TilesThatFailWhenPlacedLeaveTheirBlocksBlack) {
  addTile("gone.jpg", Rgb{250, 0, 0}, 30, 30);
  addTile("spoilt.jpg", Rgb{0, 250, 0}, 30, 30);
  load();
  fs::remove(dir_.Path() / "gone.jpg");
  testing::WriteFile(dir_.Path() / "spoilt.jpg", "no longer a picture");
  const Outcome run = make(testing::Solid(20, 20, Rgb{9, 9, 9}), 10);
  ASSERT_TRUE(run.result.ok());
  std::multiset<std::string> lines(run.lines.begin(), run.lines.end());
  EXPECT_EQ(lines,
            (std::multiset<std::string>{
                kUsedUp, kUsedUp, std::string(kUsedUp) + dir_.Str() + "/gone.jpg",
                "error in decoding nearest image: unknown format " + dir_.Str() + "/spoilt.jpg"}));
  for (int q = 0; q < 4; ++q) {
    EXPECT_TRUE(isBlack(PixelAt(run.mosaic, q % 2 * 10 + 5, q / 2 * 10 + 5)));
  }
}

TEST_F(PipelineTest, EmptyTileDatabaseGivesABlackMosaic) {
  const Outcome run = make(testing::Solid(40, 40, Rgb{200, 200, 200}), 10);
  ASSERT_TRUE(run.result.ok());
  EXPECT_EQ(run.lines, std::vector<std::string>(16, kUsedUp));
  EXPECT_TRUE(isBlack(PixelAt(run.mosaic, 35, 35)));
}

TEST_F(PipelineTest, OriginalAndDurationTexts) {
  makeTiles(4);
  // An upload of another quality and subsampling is re-encoded at its size.
  auto upload = EncodeJpeg(testing::Solid(48, 32, Rgb{10, 100, 200}), EncodeOptions{30});
  ASSERT_TRUE(upload.ok());
  const Outcome run = makeFrom(*upload, 16);
  ASSERT_TRUE(run.result.ok());
  auto original = DecodeJpeg(testing::Base64Decode(run.result->original).value_or(""));
  ASSERT_TRUE(original.ok());
  EXPECT_EQ(original->Bounds(), (Rect{0, 0, 48, 32}));
  EXPECT_NE(*testing::Base64Decode(run.result->original), *upload);
  EXPECT_TRUE(
      std::regex_match(run.result->duration, std::regex(R"((\d+ns|[\d.]+(µs|ms|s)|\d+m[\d.]+s) )")))
      << run.result->duration;
}

TEST_F(PipelineTest, DurationDoesNotIncludeTheWaitForTheMosaic) {
  // The one tile is a named pipe: the worker that opens it waits until this
  // test writes to it, long after MakeMosaic has read t1.
  addTile("slow.jpg", Rgb{50, 50, 50}, 30, 30);
  load();
  const fs::path slow = dir_.Path() / "slow.jpg";
  fs::remove(slow);
  ASSERT_EQ(::mkfifo(slow.c_str(), 0600), 0);
  Outcome run;
  std::thread request([&] { run = make(testing::Solid(20, 20, Rgb{50, 50, 50}), 10); });
  const auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  int fd = -1;
  while (fd < 0 && std::chrono::steady_clock::now() - start < std::chrono::seconds(10)) {
    fd = ::open(slow.c_str(), O_WRONLY | O_NONBLOCK);  // fails until the worker has it open
    if (fd < 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "xx", 2), 2);
  ::close(fd);
  request.join();
  ASSERT_TRUE(run.result.ok());
  const std::string& d = run.result->duration;
  std::smatch m;
  const bool quick =
      std::regex_match(d, std::regex(R"(\d+ns |[\d.]+µs )")) ||
      (std::regex_match(d, m, std::regex(R"(([\d.]+)ms )")) && std::stod(m[1]) < 500);
  EXPECT_TRUE(quick) << d;
  EXPECT_EQ(std::count(run.lines.begin(), run.lines.end(), kUsedUp), 3);
}

TEST_F(PipelineTest, BadInputIsRefusedBeforeAnyTaskStarts) {
  makeTiles(4);
  const std::string good = testing::Jpeg(testing::Solid(40, 40, Rgb{1, 2, 3}));
  struct Case {
    std::string name;
    std::string upload;
    int64_t tileSize;
    MosaicError::Kind kind;
    std::string message;  // empty: any
  };
  const std::vector<Case> cases = {
      {"zero tile size", good, 0, MosaicError::Kind::kBadTileSize, ""},
      {"negative tile size", good, -3, MosaicError::Kind::kBadTileSize, ""},
      {"smallest tile size", good, INT64_MIN, MosaicError::Kind::kBadTileSize, ""},
      {"empty upload", "", 10, MosaicError::Kind::kUndecodable, "image: unknown format"},
      {"not a jpeg", "GIF89a....", 10, MosaicError::Kind::kUndecodable, "image: unknown format"},
      {"truncated", good.substr(0, good.size() - 20), 10, MosaicError::Kind::kUndecodable,
       "Premature end of JPEG file"},
  };
  for (const Case& c : cases) {
    const Outcome run = makeFrom(c.upload, c.tileSize);
    ASSERT_FALSE(run.result.ok()) << c.name;
    EXPECT_EQ(run.result.error().kind, c.kind) << c.name;
    EXPECT_FALSE(run.result.error().message.empty()) << c.name;
    if (!c.message.empty()) {
      EXPECT_EQ(run.result.error().message, c.message) << c.name;
    }
    EXPECT_TRUE(run.lines.empty()) << c.name;  // no worker ever ran
  }

  MosaicOptions tight;
  tight.maxPixels = 40 * 40 - 1;
  const Outcome tooLarge = makeFrom(good, 10, tight);
  ASSERT_FALSE(tooLarge.result.ok());
  EXPECT_EQ(tooLarge.result.error().kind, MosaicError::Kind::kTooLarge);
  EXPECT_TRUE(tooLarge.lines.empty());

  StdoutCapture out;
  auto missing = MakeMosaic(Clock::now(), nullptr, 10);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind, MosaicError::Kind::kUndecodable);
  EXPECT_TRUE(out.Lines().empty());
}

TEST_F(PipelineTest, SummaryCountsBlocksAndFilledOnesAndFindsATileSizeThatFillsThemAll) {
  makeTiles(10, 60, 60);
  const std::string upload = testing::Jpeg(blockPicture(100, 25, 10));
  const Outcome short10 = makeFrom(upload, 25);
  ASSERT_TRUE(short10.result.ok());
  const MosaicSummary& ranOut = short10.result->summary;
  EXPECT_EQ(ranOut.blocks, 16u);
  EXPECT_EQ(ranOut.filled, 10u);
  EXPECT_EQ(ranOut.tiles, 10u);
  EXPECT_TRUE(ranOut.TilesRanOut());
  EXPECT_FALSE(ranOut.tilesLoading);
  // 26 to 49 still make 16 blocks; 50 makes one a quadrant.
  EXPECT_EQ(ranOut.fillingTileSize, 50);

  const Outcome filled = makeFrom(upload, ranOut.fillingTileSize);
  ASSERT_TRUE(filled.result.ok());
  EXPECT_TRUE(filled.lines.empty());
  EXPECT_EQ(filled.result->summary.blocks, 4u);
  EXPECT_EQ(filled.result->summary.filled, 4u);
  EXPECT_FALSE(filled.result->summary.TilesRanOut());
  EXPECT_EQ(filled.result->summary.fillingTileSize, 0);
}

TEST_F(PipelineTest, SummaryWithoutAFillingTileSize) {
  // Ten tiles 30 wide: every tile size up to 30 makes 16 blocks of a
  // 100 x 100 picture, and wider ones have no tile at all.
  makeTiles(10, 30, 30);
  const Outcome run = make(blockPicture(100, 25, 10), 25);
  ASSERT_TRUE(run.result.ok());
  EXPECT_TRUE(run.result->summary.TilesRanOut());
  EXPECT_EQ(run.result->summary.fillingTileSize, 0);
  // A tile that fails when placed leaves its block black without the tiles
  // running out.
  TILESDB.Reset();
  addTile("gone.jpg", Rgb{250, 0, 0}, 30, 30);
  for (int k = 0; k < 4; ++k) {
    addTile("more" + std::to_string(k) + ".jpg", paletteColor(k), 30, 30);
  }
  load();
  fs::remove(dir_.Path() / "gone.jpg");
  const Outcome failed = make(testing::Solid(20, 20, Rgb{250, 0, 0}), 10);
  ASSERT_TRUE(failed.result.ok());
  EXPECT_EQ(failed.result->summary.blocks, 4u);
  EXPECT_EQ(failed.result->summary.filled, 3u);
  EXPECT_FALSE(failed.result->summary.TilesRanOut());
}

TEST(Summary, BlockCountsAndFillingTileSizes) {
  struct Blocks {
    Rect bounds;
    int64_t tileSize;
    uint64_t want;
  };
  const Blocks blocks[] = {
      {Rect{0, 0, 100, 100}, 25, 16},
      {Rect{0, 0, 101, 101}, 25, 25},  // quadrants 50 and 51 wide: 2 + 3 blocks a side
      {Rect{0, 0, 4500, 3000}, 20, 33900},
      {Rect{0, 0, 1, 7}, 1, 7},  // the left quadrants are empty
      {Rect{0, 0, 30, 30}, INT64_MAX, 4},
  };
  for (const Blocks& b : blocks) {
    EXPECT_EQ(BlockCount(b.bounds, b.tileSize), b.want) << b.bounds.x1 << "x" << b.bounds.y1;
  }
  struct Filling {
    const char* name;
    Rect bounds;
    std::vector<int> widths;
    int64_t want;
  };
  const Filling fillings[] = {
      {"2,000 tiles and a 12-megapixel photo", Rect{0, 0, 4000, 3000}, std::vector<int>(2000, 100),
       79},
      {"narrow tiles do not count at larger sizes",
       Rect{0, 0, 40, 40},
       {10, 10, 10, 10, 10, 40, 40, 40, 40},
       20},
      {"too few wide tiles", Rect{0, 0, 40, 40}, {10, 10, 10, 10, 10, 40, 40, 40}, 0},
      {"no tiles", Rect{0, 0, 40, 40}, {}, 0},
      {"one tile for a one-pixel picture", Rect{0, 0, 1, 1}, {5}, 1},
  };
  for (const Filling& f : fillings) {
    EXPECT_EQ(SmallestFillingTileSize(f.bounds, f.widths), f.want) << f.name;
  }
}

TEST_F(PipelineTest, SidewaysUploadIsTurnedBeforeAnythingElse) {
  for (int k = 0; k < 40; ++k) {
    addTile("red" + std::to_string(k) + ".jpg", Rgb{230, 20, 20}, 30, 30);
    addTile("green" + std::to_string(k) + ".jpg", Rgb{20, 200, 20}, 30, 30);
  }
  load();
  // Stored as the camera saw it: 60 x 40, red on its left third. Shown turned
  // a quarter clockwise: 40 x 60, red along the top.
  const Picture stored = testing::Painted(60, 40, [](int x, int) {
    return x < 20 ? Rgb{230, 20, 20} : Rgb{20, 200, 20};
  });
  const std::string plain = testing::Jpeg(stored);
  const Outcome run = makeFrom(testing::WithApp1(plain, testing::ExifBlock(6)), 10);
  ASSERT_TRUE(run.result.ok());
  EXPECT_TRUE(run.lines.empty());
  auto original = DecodeJpeg(testing::Base64Decode(run.result->original).value_or(""));
  ASSERT_TRUE(original.ok());
  ASSERT_EQ(original->Bounds(), (Rect{0, 0, 40, 60}));
  ASSERT_EQ(run.mosaic.Bounds(), (Rect{0, 0, 40, 60}));
  for (const Picture* p : {static_cast<const Picture*>(&*original), &run.mosaic}) {
    EXPECT_GT(windowMean(*p, 20, 5).r, 180);
    EXPECT_GT(windowMean(*p, 20, 50).g, 160);
    EXPECT_LT(windowMean(*p, 20, 50).r, 60);
  }
  EXPECT_EQ(run.result->summary.blocks, 24u);  // quadrants of 20 x 30
  EXPECT_EQ(run.result->summary.filled, 24u);

  // Orientation 1 is the picture as stored: the same original as no tag.
  const Outcome normal = makeFrom(testing::WithApp1(plain, testing::ExifBlock(1)), 10);
  const Outcome untagged = makeFrom(plain, 10);
  ASSERT_TRUE(normal.result.ok() && untagged.result.ok());
  EXPECT_EQ(normal.result->original, untagged.result->original);
  EXPECT_EQ(normal.mosaic.Bounds(), (Rect{0, 0, 60, 40}));
}

TEST(TileTaker, WorkersTakingAtOnceTakeWhatOneIndexWouldInTheirOrder) {
  // Colours on a coarse lattice, many of them equal: ties everywhere.
  TILESDB.Reset();
  std::mt19937 random(5);
  for (int k = 0; k < 3000; ++k) {
    auto level = [&] { return static_cast<double>(random() % 6) * 13107; };
    TILESDB.Insert("t" + std::to_string(k), Tile{Color{level(), level(), level()}, 10, 10});
  }
  const auto set = SizeTiles::Make(TILESDB, 1);
  TILESDB.Reset();
  SharedTiles shared(set, std::make_shared<const TilePixels>(), 0);
  std::vector<Color> targetOf(set->Count());
  std::vector<std::thread> workers;
  workers.reserve(4);
  std::mutex mu;
  for (int w = 0; w < 4; ++w) {
    workers.emplace_back([&, w] {
      std::minstd_rand own(static_cast<unsigned>(w));
      TileTaker taker(shared);
      for (int i = 0; i < 800; ++i) {
        const Color target{static_cast<double>(own() % 65536), static_cast<double>(own() % 65536),
                           static_cast<double>(own() % 65536)};
        const int64_t id = taker.Take(target);
        if (id >= 0) {
          std::lock_guard lock(mu);
          targetOf[static_cast<size_t>(id)] = target;
        }
      }
    });
  }
  for (auto& t : workers) {
    t.join();
  }
  // 3,200 takes of 3,000 tiles: every tile once, and each the answer of one
  // index searched in the order the takes were made.
  const std::vector<uint32_t> taken = shared.Taken();
  ASSERT_EQ(taken.size(), set->Count());
  NearestIndex replay = set->Index();
  for (const uint32_t id : taken) {
    ASSERT_EQ(replay.Nearest(targetOf[id]), int64_t{id});
    replay.Remove(id);
  }
}

TEST_F(PipelineTest, ConcurrentRequestsEachUseEveryTileOnce) {
  makeTiles(16);
  const Picture picture = blockPicture(100, 25, 16);
  const std::string upload = testing::Jpeg(picture);
  constexpr int kRequests = 3;
  std::vector<base::Result<MosaicResult, MosaicError>> results(kRequests, MosaicError{});
  {
    StdoutCapture out;
    std::vector<std::thread> requests;
    for (int i = 0; i < kRequests; ++i) {
      requests.emplace_back([&, i] {
        base::StringReader reader(upload);
        results[static_cast<size_t>(i)] = MakeMosaic(Clock::now(), reader, 25);
      });
    }
    for (auto& t : requests) {
      t.join();
    }
    EXPECT_TRUE(out.Lines().empty());
  }
  for (const auto& result : results) {
    ASSERT_TRUE(result.ok());
    auto mosaic = DecodeJpeg(*testing::Base64Decode(result->mosaic));
    ASSERT_TRUE(mosaic.ok());
    std::set<int> used;
    for (int b = 0; b < 16; ++b) {
      used.insert(tileAt(*mosaic, b % 4 * 25 + 12, b / 4 * 25 + 12, 16));
    }
    EXPECT_EQ(used.size(), 16u);
  }
}

}  // namespace
}  // namespace mosaic
