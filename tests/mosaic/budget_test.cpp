// The memory budget of mosaic jobs on its own (reservations, waiting in
// arrival order, refusal after the wait, jobs larger than the budget) and
// through MakeMosaic: a job holds its estimated size while it runs, a job
// that finds no room is refused as busy, and other refusals never wait.
#include "mosaic/budget.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include "fixtures.hpp"
#include "mosaic/mosaic.hpp"
#include "mosaic/tiles.hpp"

namespace mosaic {
namespace {

using namespace std::chrono_literals;
using testing::Rgb;

// Waits (bounded) until the budget has `n` requests waiting.
bool waitForWaiting(MemoryBudget& budget, size_t n) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (budget.Waiting() != n) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(MemoryBudget, ReservationsHoldTheirBytesUntilDestroyedOrMoved) {
  MemoryBudget budget(100);
  {
    auto a = budget.Acquire(60, 0ms);
    ASSERT_TRUE(a.ok());
    EXPECT_EQ(a->Bytes(), 60U);
    auto b = budget.Acquire(40, 0ms);  // exactly full
    ASSERT_TRUE(b.ok());
    EXPECT_EQ(budget.Reserved(), 100U);

    auto full = budget.Acquire(1, 0ms);
    ASSERT_FALSE(full.ok());
    EXPECT_EQ(full.error().requested, 1U);
    EXPECT_EQ(full.error().reserved, 100U);
    EXPECT_EQ(full.error().capacity, 100U);
    EXPECT_EQ(budget.Waiting(), 0U);  // a refused request leaves no trace

    Reservation moved = std::move(*a);  // the bytes go with the move, once
    EXPECT_EQ(budget.Reserved(), 100U);
    moved = std::move(*b);  // the reservation it held is given back
    EXPECT_EQ(budget.Reserved(), 40U);
  }
  EXPECT_EQ(budget.Reserved(), 0U);
}

TEST(MemoryBudget, AWaitingRequestIsAdmittedWhenRoomIsGivenBack) {
  MemoryBudget budget(100);
  std::optional<Reservation> held(budget.Acquire(80, 0ms).value());
  std::optional<bool> admitted;
  std::thread waiter([&] { admitted = budget.Acquire(50, 30s).ok(); });
  ASSERT_TRUE(waitForWaiting(budget, 1));
  held.reset();
  waiter.join();
  EXPECT_EQ(admitted, true);
  EXPECT_EQ(budget.Reserved(), 0U);
}

TEST(MemoryBudget, RequestsAreServedInArrivalOrder) {
  MemoryBudget budget(100);
  std::optional<Reservation> held(budget.Acquire(60, 0ms).value());
  std::optional<Reservation> large;
  std::thread first([&] {
    auto r = budget.Acquire(60, 30s);
    ASSERT_TRUE(r.ok());
    large.emplace(std::move(*r));
  });
  ASSERT_TRUE(waitForWaiting(budget, 1));
  // 10 bytes would fit beside the 60 held, but the large request came first.
  EXPECT_FALSE(budget.Acquire(10, 50ms).ok());
  held.reset();
  first.join();
  EXPECT_EQ(budget.Reserved(), 60U);
  EXPECT_TRUE(budget.Acquire(10, 0ms).ok());
}

TEST(MemoryBudget, ARequestThatGivesUpLetsTheOnesBehindItIn) {
  MemoryBudget budget(100);
  auto held = budget.Acquire(90, 0ms);
  ASSERT_TRUE(held.ok());
  std::optional<bool> largeAdmitted;
  std::thread large([&] { largeAdmitted = budget.Acquire(50, 200ms).ok(); });
  ASSERT_TRUE(waitForWaiting(budget, 1));
  std::optional<bool> smallAdmitted;
  std::thread small([&] { smallAdmitted = budget.Acquire(5, 30s).ok(); });
  large.join();
  small.join();
  EXPECT_EQ(largeAdmitted, false);
  EXPECT_EQ(smallAdmitted, true);  // admitted as soon as the one ahead left
}

TEST(MemoryBudget, AJobLargerThanTheBudgetRunsAlone) {
  MemoryBudget budget(100);
  {
    auto huge = budget.Acquire(1000, 0ms);  // nothing else reserved: admitted
    ASSERT_TRUE(huge.ok());
    EXPECT_FALSE(budget.Acquire(1, 0ms).ok());
  }
  auto small = budget.Acquire(1, 0ms);
  ASSERT_TRUE(small.ok());
  EXPECT_FALSE(budget.Acquire(1000, 50ms).ok());  // waits for the budget to be empty
}

TEST(MemoryBudget, ManyThreadsNeverHoldMoreThanTheCapacity) {
  constexpr uint64_t kCapacity = 1000;
  MemoryBudget budget(kCapacity);
  std::atomic<uint64_t> held{0};
  std::atomic<uint64_t> most{0};
  std::atomic<int> admitted{0};
  std::vector<std::thread> threads;
  threads.reserve(8);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      std::minstd_rand random(static_cast<unsigned>(t));
      for (int i = 0; i < 200; ++i) {
        const uint64_t bytes = 1 + random() % 400;
        auto r = budget.Acquire(bytes, 10s);
        ASSERT_TRUE(r.ok());
        const uint64_t now = held.fetch_add(bytes) + bytes;
        uint64_t seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        std::this_thread::yield();
        held.fetch_sub(bytes);
        ++admitted;
      }
    });
  }
  for (std::thread& t : threads) {
    t.join();
  }
  EXPECT_EQ(admitted.load(), 8 * 200);
  EXPECT_LE(most.load(), kCapacity);
  EXPECT_EQ(budget.Reserved(), 0U);
  EXPECT_EQ(budget.Waiting(), 0U);
}

TEST(MemoryBudget, JobSizesGrowWithThePictureAndNeverWrapAround) {
  const uint64_t small = MosaicJobBytes(100, 100, 10'000);
  EXPECT_GE(small, uint64_t{100} * 100 * 4 * 4);  // at least the four RGBA pictures
  EXPECT_LT(MosaicJobBytes(100, 100, 0), small);
  EXPECT_LT(small, MosaicJobBytes(101, 100, 10'000));
  EXPECT_EQ(MosaicJobBytes(UINT32_MAX, UINT32_MAX, UINT64_MAX), UINT64_MAX);
  EXPECT_GE(MaxMosaicJobBytes(50'000'000), MosaicJobBytes(10'000, 5'000, 200'000'000));
  EXPECT_GE(MemoryBudgetBytes(), MaxMosaicJobBytes(MaxPixels()));
}

TEST(MemoryBudget, QueueTimeoutTexts) {
  struct Case {
    const char* text;
    std::optional<std::chrono::milliseconds> want;
  };
  const Case cases[] = {
      {"10", 10'000ms},        {"0", 0ms},
      {"0.25", 250ms},         {"1.0005", 1001ms},
      {"86400", 86'400'000ms}, {"", std::nullopt},
      {"-1", std::nullopt},    {"86401", std::nullopt},
      {"1e3", std::nullopt},   {"10s", std::nullopt},
      {" 10", std::nullopt},   {"nan", std::nullopt},
      {"inf", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseQueueTimeout(c.text), c.want) << '"' << c.text << '"';
  }
}

// MakeMosaic under a budget; the one tile can be a named pipe, so that a job
// stays in flight until the test lets it finish.
class AdmissionTest : public ::testing::Test {
 protected:
  void SetUp() override { TILESDB.Reset(); }
  void TearDown() override { TILESDB.Reset(); }

  // Loads one 30 x 30 tile, then replaces its file with a named pipe.
  void loadPipeTile() {
    testing::WriteFile(tile(), testing::Jpeg(testing::Solid(30, 30, Rgb{50, 50, 50})));
    testing::StdoutCapture out;
    LoadTiles(dir_.Str(), LoadMode::kCreateMap);
    std::filesystem::remove(tile());
    ASSERT_EQ(::mkfifo(tile().c_str(), 0600), 0);
  }
  // Opens the pipe for writing once a worker has it open for reading, which
  // means the job is past admission and building its mosaic.
  int openPipeOnceReadBy() {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    int fd = -1;
    while (fd < 0 && std::chrono::steady_clock::now() < deadline) {
      fd = ::open(tile().c_str(), O_WRONLY | O_NONBLOCK);
      if (fd < 0) {
        std::this_thread::sleep_for(5ms);
      }
    }
    return fd;
  }
  std::filesystem::path tile() const { return dir_.Path() / "tile.jpg"; }

  static base::Result<MosaicResult, MosaicError> make(const std::string& upload, int64_t tileSize,
                                                      const MosaicOptions& options) {
    base::StringReader reader(upload);
    return MakeMosaic(Clock::now(), reader, tileSize, options);
  }

  testing::TempDir dir_;
};

TEST_F(AdmissionTest, AJobHoldsItsSizeWhileItRunsAndASecondOneIsRefusedAsBusy) {
  loadPipeTile();
  const std::string upload = testing::Jpeg(testing::Solid(40, 40, Rgb{50, 50, 50}));
  MemoryBudget budget(1);  // every job is larger: one at a time
  MosaicOptions options;
  options.budget = &budget;
  options.queueTimeout = 100ms;

  testing::StdoutCapture out;
  std::optional<base::Result<MosaicResult, MosaicError>> first;
  std::thread request([&] { first.emplace(make(upload, 10, options)); });
  const int fd = openPipeOnceReadBy();
  ASSERT_GE(fd, 0);
  EXPECT_EQ(budget.Reserved(), MosaicJobBytes(40, 40, upload.size()));

  auto second = make(upload, 10, options);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().kind, MosaicError::Kind::kBusy);
  EXPECT_EQ(second.error().retryAfter, 1s);
  EXPECT_EQ(second.error().message, "busy: no room for this mosaic within 100ms, try again later");

  ::close(fd);  // the worker reads an empty file: its block stays black
  request.join();
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(first->ok());
  EXPECT_EQ(budget.Reserved(), 0U);  // given back when the job ended
}

TEST_F(AdmissionTest, RefusalsFoundBeforeTheBudgetNeverWaitForIt) {
  const std::string good = testing::Jpeg(testing::Solid(40, 40, Rgb{1, 2, 3}));
  MemoryBudget budget(1);
  auto held = budget.Acquire(1, 0ms);
  ASSERT_TRUE(held.ok());
  MosaicOptions options;
  options.budget = &budget;
  options.queueTimeout = 60s;  // a test that waited would be refused as busy, not as below
  options.maxPixels = uint64_t{40} * 40;
  struct Case {
    const char* name;
    std::string upload;
    int64_t tileSize;
    MosaicError::Kind kind;
  };
  const Case cases[] = {
      {"tile size", good, 0, MosaicError::Kind::kBadTileSize},
      {"not a jpeg", "GIF89a....", 10, MosaicError::Kind::kUndecodable},
      {"damaged header", good.substr(0, 30), 10, MosaicError::Kind::kUndecodable},
      {"too many pixels", testing::Jpeg(testing::Solid(41, 40, Rgb{})), 10,
       MosaicError::Kind::kTooLarge},
  };
  for (const Case& c : cases) {
    auto made = make(c.upload, c.tileSize, options);
    ASSERT_FALSE(made.ok()) << c.name;
    EXPECT_EQ(made.error().kind, c.kind) << c.name;
  }
  options.queueTimeout = 0ms;
  auto busy = make(good, 10, options);
  ASSERT_FALSE(busy.ok());
  EXPECT_EQ(busy.error().kind, MosaicError::Kind::kBusy);
  EXPECT_EQ(busy.error().retryAfter, 1s);
}

TEST_F(AdmissionTest, AJobWaitsForRoomThenRuns) {
  testing::WriteFile(tile(), testing::Jpeg(testing::Solid(30, 30, Rgb{50, 50, 50})));
  {
    testing::StdoutCapture out;
    LoadTiles(dir_.Str(), LoadMode::kCreateMap);
  }
  const std::string upload = testing::Jpeg(testing::Solid(40, 40, Rgb{50, 50, 50}));
  MemoryBudget budget(1);
  std::optional<Reservation> held(budget.Acquire(1, 0ms).value());
  MosaicOptions options;
  options.budget = &budget;
  options.queueTimeout = 30s;
  testing::StdoutCapture out;
  std::optional<bool> ok;
  std::thread request([&] { ok = make(upload, 10, options).ok(); });
  ASSERT_TRUE(waitForWaiting(budget, 1));
  held.reset();
  request.join();
  EXPECT_EQ(ok, true);
}

}  // namespace
}  // namespace mosaic
