#include "mosaic/picture.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cstring>

namespace mosaic {

Rect Rect::Intersect(const Rect& other) const {
  Rect r{std::max(x0, other.x0), std::max(y0, other.y0), std::min(x1, other.x1),
         std::min(y1, other.y1)};
  if (r.x1 < r.x0 || r.y1 < r.y0) {
    return Rect{r.x0, r.y0, r.x0, r.y0};
  }
  return r;
}

namespace {

// A fresh buffer of a large picture costs one page fault per 4 KiB page at
// its first touch, which for a 12-megapixel picture takes longer than turning
// it. Asking for huge pages before the first touch makes that a few dozen
// faults (where the system allows them; otherwise nothing changes).
void adviseHugePages(uint8_t* data, size_t bytes) {
  constexpr size_t kHugePage = size_t{2} << 20;
  if (bytes < 4 * kHugePage) {
    return;
  }
  const auto begin = reinterpret_cast<uintptr_t>(data);
  const size_t skip = ((begin + kHugePage - 1) & ~(kHugePage - 1)) - begin;
  const size_t length = (bytes - skip) & ~(kHugePage - 1);
  if (length > 0) {
    (void)madvise(data + skip, length, MADV_HUGEPAGE);
  }
}

}  // namespace

Picture::Picture(const Rect& bounds) : bounds_(bounds) {
  Reshape(bounds);
  std::fill(pix_.begin(), pix_.end(), uint8_t{0});
}

void Picture::Reshape(const Rect& bounds) {
  bounds_ = bounds;
  const size_t bytes =
      static_cast<size_t>(bounds.Width()) * static_cast<size_t>(bounds.Height()) * 4;
  const bool grows = bytes > pix_.capacity();
  pix_.resize(bytes);
  if (grows) {
    adviseHugePages(pix_.data(), bytes);
  }
}

void DrawCopy(Picture& dst, const Rect& r, const PixelsView& src, Point srcPoint) {
  // Clip to the destination, then to what the source has from srcPoint on;
  // 64-bit arithmetic so that far-away rectangles cannot overflow.
  Rect target = r.Intersect(dst.Bounds());
  const int64_t shiftX = int64_t{srcPoint.x} - r.x0;
  const int64_t shiftY = int64_t{srcPoint.y} - r.y0;
  const Rect& sb = src.bounds;
  const int64_t x0 = std::max<int64_t>(target.x0, sb.x0 - shiftX);
  const int64_t y0 = std::max<int64_t>(target.y0, sb.y0 - shiftY);
  const int64_t x1 = std::min<int64_t>(target.x1, sb.x1 - shiftX);
  const int64_t y1 = std::min<int64_t>(target.y1, sb.y1 - shiftY);
  if (x1 <= x0 || y1 <= y0) {
    return;
  }
  const auto rowBytes = static_cast<size_t>(x1 - x0) * 4;
  for (int64_t y = y0; y < y1; ++y) {
    std::memcpy(dst.At(static_cast<int>(x0), static_cast<int>(y)),
                src.At(static_cast<int>(x0 + shiftX), static_cast<int>(y + shiftY)), rowBytes);
  }
}

}  // namespace mosaic
