#pragma once
// Finished mosaics kept for a while as JPEG files of their own, so that the
// result page can link the full-size picture instead of carrying it inline.
// Bounded by time (each is kept for a fixed time after it was made) and by
// memory (the oldest go first).
//
// A download link names the instance that keeps its mosaic and a token:
//   /mosaics/INSTANCE/TOKEN.jpg   behind HAProxy, which names its server in
//                                 each request (X-Tessel-Instance) and sends
//                                 the link back to that server while it is up
//   /mosaics/TOKEN.jpg            an instance on its own
// The token is 128 random bits, so a mosaic is seen only through its link,
// and a tag over the instance and those bits made with a key the instances
// share (TESSEL_LINK_KEY). Any instance, a restarted one too, tells a link
// some instance gave out (410 once its mosaic is not held) from one never
// given out (404), without remembering the ids that went.
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <string_view>
#include <unordered_map>

#include "mosaic/mosaic.hpp"

namespace tessel {

// The request header in which HAProxy names the server it sends a request to.
inline constexpr std::string_view kInstanceHeader = "X-Tessel-Instance";

// Whether `name` can stand in a link as an instance's name: 1 to 64
// letters, digits, '_', '.' and '-', not only dots.
bool ValidInstanceName(std::string_view name);

class KeptMosaics {
 public:
  using Clock = std::chrono::steady_clock;

  // A budget of 0 keeps nothing. `linkKey` signs the links (any text).
  KeptMosaics(uint64_t budgetBytes, std::chrono::seconds keepFor, std::string linkKey);
  KeptMosaics(const KeptMosaics&) = delete;
  KeptMosaics& operator=(const KeptMosaics&) = delete;

  // Keeps the JPEG and returns the path of its download link; empty when it
  // alone is larger than the budget (nothing is kept then, and nothing goes
  // for it). `instance` is this instance's name, or empty (a name that
  // ValidInstanceName refuses counts as empty).
  std::string Keep(std::string jpeg, std::string_view instance,
                   Clock::time_point now = Clock::now());

  enum class State {
    kHeld,     // here it is
    kGone,     // a link an instance gave out, whose mosaic is not held here
    kUnknown,  // no such link was given out
    kNoneKept  // this instance keeps no mosaics at all (a budget of 0)
  };
  struct Found {
    State state = State::kUnknown;
    std::shared_ptr<const std::string> jpeg;  // with kHeld
  };
  // The link's parts: its instance (empty for none) and its file, the token
  // with ".jpg" after it (or without).
  Found Find(std::string_view instance, std::string_view file,
             Clock::time_point now = Clock::now());

  // The same for a link as the routes "/mosaics/:link" and
  // "/mosaics/:link/:file" give it: `file` empty for the first.
  Found FindLinked(std::string_view link, std::string_view file,
                   Clock::time_point now = Clock::now()) {
    return file.empty() ? Find({}, link, now) : Find(link, file, now);
  }

  uint64_t Bytes();
  uint64_t Budget() const { return budget_; }
  bool KeepsNone() const { return budget_ == 0; }
  std::chrono::seconds KeepFor() const { return keepFor_; }

 private:
  struct Entry {
    std::shared_ptr<const std::string> jpeg;
    Clock::time_point madeAt;
  };
  void dropExpired(Clock::time_point now);
  void dropOldest();
  std::string newToken(std::string_view instance);
  std::string tag(std::string_view instance, std::string_view random) const;

  const uint64_t budget_;
  const std::chrono::seconds keepFor_;
  const std::string linkKey_;
  std::mutex mu_;                                // guards everything below
  std::unordered_map<std::string, Entry> held_;  // by "INSTANCE/TOKEN"
  std::deque<std::string> order_;                // held ids, oldest first
  uint64_t bytes_ = 0;
  std::mt19937_64 random_;
};

// TESSEL_KEEP_BYTES (bytes, default 64 MiB, 0 for none),
// TESSEL_KEEP_SECONDS (default 900) and TESSEL_LINK_KEY, read once.
KeptMosaics& ProcessKeptMosaics();

// What the result page offers of a finished mosaic beside the original: its
// download link when it is kept; when it is not, the picture inline if it is
// small enough for a page, and in any case a sentence that says why there is
// no link.
struct Offered {
  std::string download;  // the link's path, or empty
  bool inlined = false;  // result.mosaic carries the Base64 picture
  std::string notKept;   // why there is no link (empty when there is one)
  bool shown = false;    // the page can show the picture (inline or by its link)
};
// The largest JPEG put inline into a page when it is not kept.
inline constexpr uint64_t kLargestInlineJpeg = uint64_t{32} << 20;
// Keeps `result.mosaicJpeg` (moved from) and, when it is not kept and not
// inline yet, puts it inline when it is no larger than kLargestInlineJpeg.
// Runs where the mosaic was made, off the event loops.
Offered OfferMosaic(KeptMosaics& kept, mosaic::MosaicResult& result, std::string_view instance);

// A duration as people say it: "1 minute", "15 minutes", "1 second",
// "90 seconds" (minutes when it is a whole number of them).
std::string SpokenDuration(std::chrono::seconds duration);

// The answer for a download link that finds no mosaic: 410 with a page that
// says the mosaic is no longer kept (and for how long mosaics are kept), or
// 404 with a page that says there is no such mosaic (or that none are kept).
struct MissingPage {
  int status = 404;
  std::string html;
};
MissingPage MissingMosaicPage(KeptMosaics::State state, std::chrono::seconds keepFor);

}  // namespace tessel
