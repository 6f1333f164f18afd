#pragma once
// Finished mosaics kept for a while as JPEG files of their own, so that the
// result page can link the full-size picture instead of carrying it inline.
// Bounded by time (each is kept for a fixed time after it was made) and by
// memory (the oldest go first); an id that was kept and has gone is told
// apart from one never given out, for as many ids as the store remembers.
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "base/result.hpp"

namespace tessel {

class KeptMosaics {
 public:
  using Clock = std::chrono::steady_clock;

  KeptMosaics(uint64_t budgetBytes, std::chrono::seconds keepFor, size_t goneRemembered = 4096);
  KeptMosaics(const KeptMosaics&) = delete;
  KeptMosaics& operator=(const KeptMosaics&) = delete;

  // Keeps the JPEG and returns the id to fetch it by; empty when it alone is
  // larger than the budget (nothing is kept then).
  std::string Keep(std::string jpeg, Clock::time_point now = Clock::now());

  enum class State {
    kHeld,     // here it is
    kGone,     // it was kept, and its time or its room ran out
    kUnknown,  // no such id was given out (or it was forgotten)
  };
  struct Found {
    State state = State::kUnknown;
    std::shared_ptr<const std::string> jpeg;  // with kHeld
  };
  // `id` as Keep returned it; a ".jpg" after it is allowed.
  Found Find(std::string_view id, Clock::time_point now = Clock::now());

  uint64_t Bytes();
  std::chrono::seconds KeepFor() const { return keepFor_; }

 private:
  struct Entry {
    std::shared_ptr<const std::string> jpeg;
    Clock::time_point madeAt;
  };
  void dropExpired(Clock::time_point now);
  void dropOldest();
  std::string newId();

  const uint64_t budget_;
  const std::chrono::seconds keepFor_;
  const size_t goneRemembered_;
  std::mutex mu_;  // guards everything below
  std::unordered_map<std::string, Entry> held_;
  std::deque<std::string> order_;  // held ids, oldest first
  std::unordered_set<std::string> gone_;
  std::deque<std::string> goneOrder_;
  uint64_t bytes_ = 0;
  std::mt19937_64 random_;
};

// TESSEL_KEEP_BYTES (bytes, default 64 MiB) and
// TESSEL_KEEP_SECONDS (default 900), read once.
KeptMosaics& ProcessKeptMosaics();

}  // namespace tessel

namespace tessel {

// The answer for a download link that finds no mosaic: 410 with a page that
// says the mosaic is no longer kept (and for how long mosaics are kept), or
// 404 with a page that says there is no such mosaic.
struct MissingPage {
  int status = 404;
  std::string html;
};
MissingPage MissingMosaicPage(KeptMosaics::State state, std::chrono::seconds keepFor);

}  // namespace tessel
