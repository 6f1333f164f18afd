// Kept mosaics: held until their time or their room runs out; their links
// name the instance that keeps them and carry a tag that any instance with
// the same key checks, so a link given out is told from one never given out
// after a restart and on another instance too.
#include <gtest/gtest.h>

#include <set>

#include "mosaic/base64.hpp"
#include "tessel-common/kept_mosaics.hpp"

namespace tessel {
namespace {

using namespace std::chrono_literals;
using State = KeptMosaics::State;

const auto t0 = KeptMosaics::Clock::time_point{} + 1h;

// The instance and file parts of a link's path, as the routes give them.
struct LinkParts {
  std::string instance;
  std::string file;
};
LinkParts partsOf(const std::string& link) {
  const std::string rest = link.substr(std::string("/mosaics/").size());
  const size_t slash = rest.find('/');
  if (slash == std::string::npos) {
    return {"", rest};
  }
  return {rest.substr(0, slash), rest.substr(slash + 1)};
}

State stateOf(KeptMosaics& kept, const std::string& link, KeptMosaics::Clock::time_point at = t0) {
  const LinkParts parts = partsOf(link);
  return kept.Find(parts.instance, parts.file, at).state;
}

TEST(KeptMosaics, HeldUntilItsTimeRunsOutThenGone) {
  KeptMosaics kept(1000, 60s, "key");
  const std::string link = kept.Keep("jpeg", "app1", t0);
  ASSERT_EQ(link.rfind("/mosaics/app1/", 0), 0U) << link;
  EXPECT_EQ(partsOf(link).file.size(), 48 + 4) << link;  // 48 hex digits, ".jpg"
  const LinkParts parts = partsOf(link);
  const auto found = kept.Find(parts.instance, parts.file, t0 + 59s);
  ASSERT_EQ(found.state, State::kHeld);
  EXPECT_EQ(*found.jpeg, "jpeg");
  EXPECT_EQ(kept.Find(parts.instance, parts.file.substr(0, 48), t0).state, State::kHeld);
  EXPECT_EQ(stateOf(kept, link, t0 + 60s), State::kGone);
  EXPECT_EQ(kept.Bytes(), 0U);
  // Without an instance's name the link has no part for it.
  const std::string alone = kept.Keep("jpeg", "", t0);
  EXPECT_EQ(alone.find('/', std::string("/mosaics/").size()), std::string::npos) << alone;
  EXPECT_EQ(stateOf(kept, alone), State::kHeld);
  EXPECT_EQ(partsOf(kept.Keep("jpeg", "a/b", t0)).instance, "");  // not a name: left out
}

TEST(KeptMosaics, TheOldestGoFirstWhenRoomRunsOut) {
  KeptMosaics kept(10, 60s, "key");
  const std::string a = kept.Keep("aaaa", "", t0);
  const std::string b = kept.Keep("bbbb", "", t0 + 1s);
  const std::string c = kept.Keep("cccc", "", t0 + 2s);  // a goes
  EXPECT_EQ(stateOf(kept, a, t0 + 3s), State::kGone);
  EXPECT_EQ(stateOf(kept, b, t0 + 3s), State::kHeld);
  EXPECT_EQ(stateOf(kept, c, t0 + 3s), State::kHeld);
  EXPECT_EQ(kept.Bytes(), 8U);
  // One larger than the whole room is not kept, and nothing goes for it.
  EXPECT_EQ(kept.Keep(std::string(11, 'x'), "", t0 + 3s), "");
  EXPECT_EQ(stateOf(kept, b, t0 + 3s), State::kHeld);
}

// What another instance with the same key, or this one restarted, says of
// a link; and links that were never given out, however close to one.
TEST(KeptMosaics, LinksGivenOutAreToldFromOthersByAnyInstanceWithTheKey) {
  KeptMosaics maker(1000, 60s, "shared secret");
  std::set<std::string> links;
  for (int i = 0; i < 50; ++i) {
    links.insert(maker.Keep("x", "app1", t0));
  }
  EXPECT_EQ(links.size(), 50U);
  const std::string link = *links.begin();
  const LinkParts parts = partsOf(link);
  std::string altered = parts.file;
  altered[3] = altered[3] == '0' ? '1' : '0';
  std::string upper = parts.file;
  for (char& ch : upper) {
    ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  }

  KeptMosaics other(1000, 60s, "shared secret");   // another instance, or a restart
  KeptMosaics stranger(1000, 60s, "another key");  // not of this cluster
  const struct {
    const char* what;
    KeptMosaics& asked;
    std::string instance;
    std::string file;
    State state;
  } cases[] = {
      {"the instance that keeps it", maker, parts.instance, parts.file, State::kHeld},
      {"another instance with the key", other, parts.instance, parts.file, State::kGone},
      {"an instance with another key", stranger, parts.instance, parts.file, State::kUnknown},
      {"another instance's name", other, "app2", parts.file, State::kUnknown},
      {"without the instance's name", other, "", parts.file, State::kUnknown},
      {"one digit changed", other, parts.instance, altered, State::kUnknown},
      {"in capitals", other, parts.instance, upper, State::kUnknown},
      {"cut short", other, parts.instance, parts.file.substr(0, 40), State::kUnknown},
      {"empty", other, parts.instance, "", State::kUnknown},
      {"not a name", other, "..", parts.file, State::kUnknown},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.asked.Find(c.instance, c.file, t0).state, c.state) << c.what;
  }
}

TEST(KeptMosaics, ABudgetOfNothingKeepsNothing) {
  KeptMosaics kept(0, 60s, "key");
  EXPECT_TRUE(kept.KeepsNone());
  EXPECT_EQ(kept.Keep("x", "app1", t0), "");
  EXPECT_EQ(kept.Find("", std::string(48, '0'), t0).state, State::kNoneKept);
  EXPECT_EQ(MissingMosaicPage(State::kNoneKept, 60s).status, 404);
}

TEST(KeptMosaics, InstanceNames) {
  for (const char* name : {"app1", "tessel-inject-2", "a_b.c", "X"}) {
    EXPECT_TRUE(ValidInstanceName(name)) << name;
  }
  for (const char* name : {"", ".", "..", "a/b", "a b", "a:b", "%41"}) {
    EXPECT_FALSE(ValidInstanceName(name)) << name;
  }
  EXPECT_FALSE(ValidInstanceName(std::string(65, 'a')));
}

// A mosaic is offered by its link when it is kept; when it is not, the
// page holds it (if it fits one) or says plainly why it is not there.
TEST(KeptMosaics, WhatTheResultPageOffers) {
  const std::string small = "small jpeg";
  const std::string huge(kLargestInlineJpeg + 1, 'j');
  KeptMosaics roomy(kLargestInlineJpeg * 2, 60s, "key");
  KeptMosaics tight(4, 60s, "key");
  KeptMosaics none(0, 60s, "key");
  const struct {
    const char* what;
    KeptMosaics& kept;
    const std::string& jpeg;
    bool inlineBefore;  // the engine made the Base64 text (scale 1)
    bool linked, inlined, shown;
    const char* says;  // in the sentence on the page; nullptr: none
  } cases[] = {
      {"kept, inline at scale 1", roomy, small, true, true, true, true, nullptr},
      {"kept, by its link only", roomy, small, false, true, false, true, nullptr},
      {"too large to keep, put inline", tight, small, false, false, true, true,
       "At 10 bytes this mosaic is larger than the 4 bytes this server keeps"},
      {"too large to keep and to show", tight, huge, false, false, false, false,
       "too large to show in a page"},
      {"none kept, put inline", none, small, false, false, true, true,
       "This server keeps no mosaics for download, so this page holds the only copy"},
      {"none kept, too large to show", none, huge, false, false, false, false,
       "This server keeps no mosaics for download, and too large"},
  };
  for (const auto& c : cases) {
    mosaic::MosaicResult result;
    result.mosaicJpeg = c.jpeg;
    if (c.inlineBefore) {
      result.mosaic = mosaic::Base64Encode(c.jpeg);
    }
    const Offered offered = OfferMosaic(c.kept, result, "app1");
    EXPECT_EQ(!offered.download.empty(), c.linked) << c.what;
    EXPECT_EQ(offered.inlined, c.inlined) << c.what;
    EXPECT_EQ(offered.shown, c.shown) << c.what;
    if (c.inlined) {
      EXPECT_EQ(result.mosaic, mosaic::Base64Encode(c.jpeg)) << c.what;
    } else {
      EXPECT_TRUE(result.mosaic.empty()) << c.what;
    }
    if (c.says == nullptr) {
      EXPECT_EQ(offered.notKept, "") << c.what;
    } else {
      EXPECT_NE(offered.notKept.find(c.says), std::string::npos)
          << c.what << ": " << offered.notKept;
    }
  }
}

TEST(KeptMosaics, TheMissingPagesSayWhatHappenedInWordsThatFit) {
  const struct {
    std::chrono::seconds keepFor;
    const char* spoken;
  } durations[] = {
      {1s, "1 second"},    {5s, "5 seconds"},   {59s, "59 seconds"},  {60s, "1 minute"},
      {90s, "90 seconds"}, {120s, "2 minutes"}, {900s, "15 minutes"},
  };
  for (const auto& d : durations) {
    EXPECT_EQ(SpokenDuration(d.keepFor), d.spoken);
    const MissingPage gone = MissingMosaicPage(State::kGone, d.keepFor);
    EXPECT_NE(gone.html.find(std::string("kept for ") + d.spoken + " after"), std::string::npos)
        << d.spoken;
  }
  const MissingPage gone = MissingMosaicPage(State::kGone, 900s);
  EXPECT_EQ(gone.status, 410);
  EXPECT_NE(gone.html.find("no longer kept"), std::string::npos);
  const MissingPage unknown = MissingMosaicPage(State::kUnknown, 900s);
  EXPECT_EQ(unknown.status, 404);
  EXPECT_NE(unknown.html.find("No such mosaic"), std::string::npos);
  EXPECT_NE(unknown.html.find("work for 15 minutes."), std::string::npos);
  const MissingPage none = MissingMosaicPage(State::kNoneKept, 900s);
  EXPECT_NE(none.html.find("keeps no mosaics"), std::string::npos);
}

}  // namespace
}  // namespace tessel
