#include "mosaic/summary.hpp"

#include <algorithm>
#include <functional>

#include "mosaic/pipeline.hpp"

namespace mosaic {
namespace {

uint64_t blocksAlong(int length, int64_t tileSize) {
  if (length <= 0) {
    return 0;
  }
  const auto n = static_cast<uint64_t>(length);
  const auto size = static_cast<uint64_t>(tileSize);
  return n / size + (n % size != 0 ? 1 : 0);
}

}  // namespace

uint64_t BlocksIn(const Rect& quadrant, int64_t tileSize) {
  if (tileSize < 1) {
    return 0;
  }
  return blocksAlong(quadrant.Width(), tileSize) * blocksAlong(quadrant.Height(), tileSize);
}

uint64_t BlockCount(const Rect& bounds, int64_t tileSize) {
  uint64_t blocks = 0;
  for (const Rect& q : quadrants(bounds)) {
    blocks += BlocksIn(q, tileSize);
  }
  return blocks;
}

int64_t SmallestFillingTileSize(const Rect& bounds, std::vector<int> tileWidths) {
  // Widest first: the tiles usable at tile size s are a prefix.
  std::sort(tileWidths.begin(), tileWidths.end(), std::greater<>());
  size_t usable = tileWidths.size();
  // Larger tile sizes mean fewer blocks but also fewer tiles wide enough, so
  // sizes are tried one by one, each for a few divisions. Beyond the largest
  // quadrant side the block count stays the same, and the tiles only get fewer.
  const int widest = tileWidths.empty() ? 0 : tileWidths.front();
  const int largestSide =
      std::max(bounds.Width() - bounds.Width() / 2, bounds.Height() - bounds.Height() / 2);
  const int last = std::min(widest, largestSide);
  for (int size = 1; size <= last; ++size) {
    while (usable > 0 && tileWidths[usable - 1] < size) {
      --usable;
    }
    if (BlockCount(bounds, size) <= usable) {
      return size;
    }
  }
  return 0;
}

}  // namespace mosaic
