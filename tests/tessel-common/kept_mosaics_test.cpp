// Kept mosaics: held until their time or their room runs out, then gone
// (told apart from ids never given out); the oldest go first.
#include <gtest/gtest.h>

#include <set>

#include "tessel-common/kept_mosaics.hpp"

namespace tessel {
namespace {

using State = KeptMosaics::State;
using namespace std::chrono_literals;

TEST(KeptMosaics, HeldUntilItsTimeRunsOutThenGone) {
  KeptMosaics kept(1000, 60s);
  const auto t0 = KeptMosaics::Clock::time_point{} + 1h;
  const std::string id = kept.Keep("jpeg", t0);
  ASSERT_EQ(id.size(), 32u);
  const auto found = kept.Find(id + ".jpg", t0 + 59s);
  ASSERT_EQ(found.state, State::kHeld);
  EXPECT_EQ(*found.jpeg, "jpeg");
  EXPECT_EQ(kept.Find(id, t0 + 60s).state, State::kGone);
  EXPECT_EQ(kept.Bytes(), 0u);
  EXPECT_EQ(kept.Find(std::string(32, '0'), t0).state, State::kUnknown);
  EXPECT_EQ(kept.Find("", t0).state, State::kUnknown);
}

TEST(KeptMosaics, TheOldestGoFirstWhenRoomRunsOut) {
  KeptMosaics kept(10, 60s);
  const auto t0 = KeptMosaics::Clock::time_point{} + 1h;
  const std::string a = kept.Keep("aaaa", t0);
  const std::string b = kept.Keep("bbbb", t0 + 1s);
  const std::string c = kept.Keep("cccc", t0 + 2s);  // a goes
  EXPECT_EQ(kept.Find(a, t0 + 3s).state, State::kGone);
  EXPECT_EQ(kept.Find(b, t0 + 3s).state, State::kHeld);
  EXPECT_EQ(kept.Find(c, t0 + 3s).state, State::kHeld);
  EXPECT_EQ(kept.Bytes(), 8u);
  // One larger than the whole room is not kept, and nothing goes for it.
  EXPECT_EQ(kept.Keep(std::string(11, 'x'), t0 + 3s), "");
  EXPECT_EQ(kept.Find(b, t0 + 3s).state, State::kHeld);
}

TEST(KeptMosaics, IdsAreDistinctAndGoneOnesAreRememberedWithinABound) {
  KeptMosaics kept(1, 60s, 2);
  const auto t0 = KeptMosaics::Clock::time_point{} + 1h;
  std::vector<std::string> ids;
  ids.reserve(4);
  for (int i = 0; i < 4; ++i) {
    ids.push_back(kept.Keep("x", t0));  // each pushes the one before out
  }
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), 4u);
  EXPECT_EQ(kept.Find(ids[0], t0).state, State::kUnknown);  // forgotten
  EXPECT_EQ(kept.Find(ids[1], t0).state, State::kGone);
  EXPECT_EQ(kept.Find(ids[2], t0).state, State::kGone);
  EXPECT_EQ(kept.Find(ids[3], t0).state, State::kHeld);
}

TEST(KeptMosaics, TheMissingPagesSayWhatHappened) {
  const MissingPage gone = MissingMosaicPage(State::kGone, 900s);
  EXPECT_EQ(gone.status, 410);
  EXPECT_NE(gone.html.find("no longer kept"), std::string::npos);
  EXPECT_NE(gone.html.find("kept for 15 minutes"), std::string::npos);
  const MissingPage unknown = MissingMosaicPage(State::kUnknown, 900s);
  EXPECT_EQ(unknown.status, 404);
  EXPECT_NE(unknown.html.find("No such mosaic"), std::string::npos);
}

}  // namespace
}  // namespace tessel
