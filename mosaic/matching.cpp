#include "mosaic/matching.hpp"

#include <algorithm>
#include <cstring>

namespace mosaic {

std::string Nearest(const Color& target, TileDB& db) {
  return db.TakeNearest(target);
}

Picture Resize(const Picture& in, int64_t newWidth) {
  const int width = in.Width();
  const int height = in.Height();
  int64_t ratio = newWidth >= 1 ? width / newWidth : 0;
  if (ratio < 1) {
    ratio = 1;
  }
  const int outWidth = static_cast<int>(width / ratio);
  const int outHeight = static_cast<int>(height / ratio);
  Picture out(Rect{0, 0, outWidth, outHeight});
  const Rect& b = in.Bounds();
  const int step = static_cast<int>(ratio);
  // Sampled columns and rows past the result's extent (when the size is not
  // a multiple of the factor) would land outside it and are left out.
  for (int j = 0; j < outHeight; ++j) {
    const uint8_t* src = in.At(b.x0, b.y0 + j * step);
    uint8_t* dst = out.At(0, j);
    if (step == 1) {
      std::memcpy(dst, src, static_cast<size_t>(outWidth) * 4);
      continue;
    }
    for (int i = 0; i < outWidth; ++i) {
      std::memcpy(dst + static_cast<size_t>(i) * 4, src + static_cast<size_t>(i) * step * 4, 4);
    }
  }
  return out;
}

}  // namespace mosaic

namespace mosaic {

Picture ResizeScaled(const Picture& in, int64_t newWidth, int scale) {
  if (scale <= 1) {
    return Resize(in, newWidth);
  }
  const int64_t ratio = std::max<int64_t>(newWidth >= 1 ? in.Width() / newWidth : 0, 1);
  const int outWidth = static_cast<int>(in.Width() / ratio) * scale;
  const int outHeight = static_cast<int>(in.Height() / ratio) * scale;
  Picture out(Rect{0, 0, outWidth, outHeight});
  const Rect& b = in.Bounds();
  for (int j = 0; j < outHeight; ++j) {
    const uint8_t* src = in.At(b.x0, b.y0 + static_cast<int>(j * ratio / scale));
    uint8_t* dst = out.At(0, j);
    for (int i = 0; i < outWidth; ++i) {
      std::memcpy(dst + static_cast<size_t>(i) * 4, src + (i * ratio / scale) * 4, 4);
    }
  }
  return out;
}

}  // namespace mosaic
