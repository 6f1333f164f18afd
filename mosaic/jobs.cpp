#include "mosaic/jobs.hpp"

namespace mosaic {

JobStats& Jobs() {
  static JobStats stats;
  return stats;
}

JobScope::JobScope() : start_(std::chrono::steady_clock::now()) {
  Jobs().inFlight.fetch_add(1, std::memory_order_relaxed);
}

JobScope::~JobScope() {
  JobStats& stats = Jobs();
  stats.seconds.Observe(
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count());
  stats.inFlight.fetch_sub(1, std::memory_order_relaxed);
}

}  // namespace mosaic
