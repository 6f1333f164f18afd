#pragma once
// How many mosaics are being made and how long each took, as plain numbers
// for whoever reports on the process (a metrics page).
#include <atomic>
#include <chrono>
#include <cstdint>

#include "base/tally.hpp"

namespace mosaic {

struct JobStats {
  std::atomic<int64_t> inFlight{0};                 // admitted and not finished
  base::Histogram seconds{base::DurationBounds()};  // from admission to the finished result
};

// The numbers of every mosaic of the process.
JobStats& Jobs();

// Counts one job in flight for as long as it lives, then its duration.
class JobScope {
 public:
  JobScope();
  ~JobScope();
  JobScope(const JobScope&) = delete;
  JobScope& operator=(const JobScope&) = delete;

 private:
  std::chrono::steady_clock::time_point start_;
};

}  // namespace mosaic
