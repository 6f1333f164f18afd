#pragma once
// The colours of a tile database packed for a fast exact nearest search:
// single-precision copies in dense arrays, scanned with SIMD to find the few
// candidates that can be nearest, which are then compared exactly in double
// precision as distance() compares them. Removal moves the last entry into
// the hole, so the arrays stay dense.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "mosaic/tile_db.hpp"

namespace mosaic {

class NearestIndex {
 public:
  NearestIndex() = default;
  // Adds a colour with an opaque payload (the caller's entry); returns its position.
  uint32_t Add(const Color& color, void* payload);

  // The position of an entry at the smallest distance from `target` (any one
  // of equally near entries), or -1 when there is none.
  int64_t Nearest(const Color& target);

  // Removes the entry at `pos`. The last entry moves into its place; its
  // payload is returned so that the caller can note its new position (null
  // when nothing moved).
  void* Remove(uint32_t pos);

  void* Payload(uint32_t pos) const { return payload_[pos]; }
  size_t Size() const { return exact_.size(); }

 private:
  int64_t nearestExact(const Color& target) const;
  void pad();

  // Single-precision coordinates, padded to a multiple of the widest vector
  // with far-away entries that never win.
  std::vector<float> r_;
  std::vector<float> g_;
  std::vector<float> b_;
  std::vector<Color> exact_;  // the colours themselves
  std::vector<void*> payload_;
  std::vector<float> scratch_;  // squared distances of the last scan
  double maxMagnitude_ = 0;     // largest |coordinate| ever added
  bool allFinite_ = true;
};

}  // namespace mosaic
