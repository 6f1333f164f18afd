// The processor-time estimate and the refusal of jobs beyond its bound:
// the plain mosaic of any picture within the pixel bound stays allowed, the
// uploads that once held a worker for minutes are refused before any work,
// and the refusal names a tile size that fits.
#include <gtest/gtest.h>

#include "base/reader.hpp"
#include "fixtures.hpp"
#include "mosaic/cost.hpp"
#include "mosaic/mosaic.hpp"
#include "mosaic/tiles.hpp"

namespace mosaic {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;

MosaicLook repeated(int scale, int64_t distance) {
  MosaicLook look;
  look.scale = scale;
  look.repeatDistance = distance;
  return look;
}

TEST(JobCost, PlainMosaicsFitAndRunawayLooksDoNot) {
  const microseconds bound = milliseconds(kDefaultMaxJobCpuMillis);
  struct Case {
    const char* name;
    JobShape job;
    bool fits;
  };
  const Case cases[] = {
      // The specified mosaic at the pixel bound, the smallest tile size, many tiles.
      {"50 MP plain at tile size 1", {10000, 5000, 1, MosaicLook{}, 34000}, true},
      {"12 MP plain at tile size 20", {4000, 3000, 20, MosaicLook{}, 34000}, true},
      {"12 MP repeated 3 apart at tile size 10", {4000, 3000, 10, repeated(1, 3), 34000}, true},
      {"3 MP at tile size 2, scale 4, distance 25", {2000, 1500, 2, repeated(4, 25), 34000}, false},
      {"3 MP at tile size 1, scale 4, distance 25", {2000, 1500, 1, repeated(4, 25), 34000}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EstimatedCpu(c.job) <= bound, c.fits) << c.name;
  }
  // More blocks, a longer distance or a larger scale never cost less.
  const JobShape base{2000, 1500, 4, repeated(1, 5), 34000};
  JobShape finer = base;
  finer.tileSize = 3;
  JobShape farther = base;
  farther.look.repeatDistance = 6;
  JobShape larger = base;
  larger.look.scale = 2;
  for (const JobShape& more : {finer, farther, larger}) {
    EXPECT_GT(EstimatedCpu(more), EstimatedCpu(base));
  }
}

TEST(JobCost, TheSmallestAffordableTileSizeFitsAndTheOneBelowDoesNot) {
  JobShape job{2000, 1500, 1, repeated(2, 25), 34000};
  const microseconds bound = milliseconds(1500);
  const int64_t fits = SmallestAffordableTileSize(job, bound);
  ASSERT_GT(fits, 1);
  job.tileSize = fits;
  EXPECT_LE(EstimatedCpu(job), bound);
  job.tileSize = fits - 1;
  EXPECT_GT(EstimatedCpu(job), bound);
  // When the pixels alone cost more, no tile size fits.
  EXPECT_EQ(SmallestAffordableTileSize(job, microseconds(10)), 0);
}

class CostRefusalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TILESDB.Reset();
    testing::WriteFile(dir_.Path() / "a.jpg", testing::Jpeg(testing::Solid(40, 40, {9, 9, 9})));
    testing::StdoutCapture quiet;
    LoadTiles(dir_.Str(), LoadMode::kCreateMap);
  }
  void TearDown() override { TILESDB.Reset(); }
  testing::TempDir dir_;
};

TEST_F(CostRefusalTest, AJobBeyondTheBoundIsRefusedBeforeAnyWorkNamingATileSizeThatFits) {
  const std::string upload = testing::Jpeg(testing::Solid(400, 300, {9, 9, 9}));
  const MosaicLook look = repeated(1, 25);
  MosaicOptions options{.tileCache = nullptr};
  options.maxCpu = milliseconds(50);
  base::StringReader reader(upload);
  testing::StdoutCapture out;
  auto refused = MakeMosaic(Clock::now(), reader, 1, look, options);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(out.Lines().empty());
  EXPECT_EQ(refused.error().kind, MosaicError::Kind::kTooCostly);
  const int64_t fits = refused.error().suggestedTileSize;
  EXPECT_GT(fits, 1);
  EXPECT_NE(
      refused.error().message.find("a tile size of " + std::to_string(fits) + " or more fits"),
      std::string::npos)
      << refused.error().message;
  EXPECT_EQ(refused.error().message.rfind("mosaic too costly: about ", 0), 0u);

  base::StringReader again(upload);
  EXPECT_TRUE(MakeMosaic(Clock::now(), again, fits, look, options).ok());
  // Without a bound the same job is made.
  options.maxCpu = milliseconds(0);
  base::StringReader unbounded(upload);
  EXPECT_TRUE(MakeMosaic(Clock::now(), unbounded, 1, look, options).ok());
}

// The estimate is an estimate: while the job runs, a worker that passes the
// bound stops them all, and the job is refused as too costly after all.
TEST_F(CostRefusalTest, AWorkerPastTheBoundStopsTheJob) {
  const std::string upload = testing::Jpeg(testing::Solid(400, 300, {9, 9, 9}));
  MosaicOptions options{.tileCache = nullptr};
  options.maxCpu = milliseconds(0);  // no estimate: the job starts
  options.maxWorkerCpu = microseconds(1);
  base::StringReader reader(upload);
  testing::StdoutCapture out;
  auto stopped = MakeMosaic(Clock::now(), reader, 2, repeated(1, 25), options);
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.error().kind, MosaicError::Kind::kTooCostly);
  EXPECT_EQ(stopped.error().message.rfind("mosaic stopped: it took more than the ", 0), 0u)
      << stopped.error().message;
  EXPECT_GT(stopped.error().suggestedTileSize, 2);
  // The workers stopped at their first row: far fewer lines than the
  // 30,000 blocks would print.
  EXPECT_LT(out.Lines().size(), 2000u);
}

}  // namespace
}  // namespace mosaic
