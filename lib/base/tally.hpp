#pragma once
// Counters and histograms cheap enough to update on every request: each is
// spread over a few cache-line-sized stripes, a thread adds to the stripe of
// its own slot with a relaxed atomic operation (no lock, and threads rarely
// share a line), and a reader sums the stripes. Readers see each stripe's
// latest value, not one instant across all of them; for monitoring that is
// enough. Plain numbers: who exports them (a metrics page) is the user's
// business.
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace base {

inline constexpr size_t kTallyStripes = 16;

// The calling thread's stripe, 0 .. kTallyStripes - 1: threads take the
// stripes in turn as they first ask.
size_t ThreadStripe();

// A sum of whole numbers that only grows.
class Tally {
 public:
  void Add(uint64_t n = 1) {
    stripes_[ThreadStripe()].value.fetch_add(n, std::memory_order_relaxed);
  }
  uint64_t Read() const;

 private:
  struct alignas(64) Stripe {
    std::atomic<uint64_t> value{0};
  };
  std::array<Stripe, kTallyStripes> stripes_;
};

// Observations counted into buckets by upper bound (a value equal to a
// bound falls into that bound's bucket), with their sum.
class Histogram {
 public:
  // `bounds` ascending; one more bucket takes what is above the last.
  explicit Histogram(std::vector<double> bounds);
  Histogram(const Histogram&) = delete;
  Histogram& operator=(const Histogram&) = delete;

  void Observe(double value);

  struct Snapshot {
    std::vector<double> bounds;
    std::vector<uint64_t> counts;  // per bucket, bounds.size() + 1 of them, not cumulative
    uint64_t count = 0;
    double sum = 0;
  };
  Snapshot Read() const;
  const std::vector<double>& bounds() const { return bounds_; }

 private:
  // A stripe's bucket counts fill whole cache lines of their own, so that
  // threads of different stripes never write to one line.
  struct alignas(64) Line {
    std::array<std::atomic<uint64_t>, 8> counts{};
  };
  struct alignas(64) Sum {
    std::atomic<double> value{0};
  };
  std::atomic<uint64_t>& count(size_t stripe, size_t bucket) const {
    return lines_[stripe * linesPerStripe_ + bucket / 8].counts[bucket % 8];
  }

  const std::vector<double> bounds_;
  const size_t linesPerStripe_;
  std::unique_ptr<Line[]> lines_;
  std::array<Sum, kTallyStripes> sums_;
};

// Bucket bounds for durations in seconds, from half a millisecond to 10 s.
std::vector<double> DurationBounds();

}  // namespace base
