#include "base/tally.hpp"

#include <algorithm>

namespace base {

size_t ThreadStripe() {
  // Handed out in turn, so the first threads of a process (the event
  // loops) get stripes of their own.
  static std::atomic<size_t> next{0};
  thread_local const size_t stripe = next.fetch_add(1, std::memory_order_relaxed) % kTallyStripes;
  return stripe;
}

uint64_t Tally::Read() const {
  uint64_t sum = 0;
  for (const auto& s : stripes_) {
    sum += s.value.load(std::memory_order_relaxed);
  }
  return sum;
}

Histogram::Histogram(std::vector<double> bounds)
    : bounds_(std::move(bounds)),
      linesPerStripe_((bounds_.size() + 1 + 7) / 8),
      lines_(std::make_unique<Line[]>(linesPerStripe_ * kTallyStripes)) {}

void Histogram::Observe(double value) {
  const auto bucket = static_cast<size_t>(std::lower_bound(bounds_.begin(), bounds_.end(), value) -
                                          bounds_.begin());
  const size_t stripe = ThreadStripe();
  count(stripe, bucket).fetch_add(1, std::memory_order_relaxed);
  sums_[stripe].value.fetch_add(value, std::memory_order_relaxed);
}

Histogram::Snapshot Histogram::Read() const {
  Snapshot out;
  out.bounds = bounds_;
  out.counts.assign(bounds_.size() + 1, 0);
  for (size_t s = 0; s < kTallyStripes; ++s) {
    for (size_t i = 0; i <= bounds_.size(); ++i) {
      out.counts[i] += count(s, i).load(std::memory_order_relaxed);
    }
    out.sum += sums_[s].value.load(std::memory_order_relaxed);
  }
  for (const uint64_t c : out.counts) {
    out.count += c;
  }
  return out;
}

std::vector<double> DurationBounds() {
  return {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};
}

}  // namespace base
