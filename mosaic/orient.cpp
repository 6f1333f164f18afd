#include "mosaic/orient.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace mosaic {
namespace {

// Pixels move as whole 32-bit words.
uint32_t load(const uint8_t* p) {
  uint32_t v = 0;
  std::memcpy(&v, p, 4);
  return v;
}

void store(uint8_t* p, uint32_t v) {
  std::memcpy(p, &v, 4);
}

void swapPixels(uint8_t* a, uint8_t* b) {
  const uint32_t t = load(a);
  store(a, load(b));
  store(b, t);
}

void mirrorRows(Picture& picture) {
  const int w = picture.Width();
  for (int y = 0; y < picture.Height(); ++y) {
    uint8_t* row = picture.At(0, y);
    for (int i = 0, j = w - 1; i < j; ++i, --j) {
      swapPixels(row + static_cast<size_t>(i) * 4, row + static_cast<size_t>(j) * 4);
    }
  }
}

void mirrorColumns(Picture& picture) {
  const size_t stride = picture.Stride();
  for (int top = 0, bottom = picture.Height() - 1; top < bottom; ++top, --bottom) {
    std::swap_ranges(picture.At(0, top), picture.At(0, top) + stride, picture.At(0, bottom));
  }
}

void turnHalf(Picture& picture) {
  const size_t pixels = picture.SizeBytes() / 4;
  uint8_t* data = picture.Data();
  for (size_t i = 0, j = pixels - 1; i < j && j < pixels; ++i, --j) {
    swapPixels(data + i * 4, data + j * 4);
  }
}

// The orientations that swap the axes: output pixel (x, y) is the stored
// pixel (y, x) after the stored axes are optionally reversed.
Picture swapAxes(const Picture& in, bool reverseStoredX, bool reverseStoredY) {
  const int w = in.Width();
  const int h = in.Height();
  Picture out;
  out.Reshape(Rect{0, 0, h, w});
  // 32 x 32 blocks: the 32 stored rows a block reads stay in the cache while
  // their pixels are written out as rows.
  constexpr int kBlock = 32;
  const size_t inStride = in.Stride();
  const size_t outStride = out.Stride();
  const uint8_t* src = in.Data();
  uint8_t* dst = out.Data();
  for (int y0 = 0; y0 < w; y0 += kBlock) {
    const int y1 = std::min(y0 + kBlock, w);
    for (int x0 = 0; x0 < h; x0 += kBlock) {
      const int x1 = std::min(x0 + kBlock, h);
      for (int y = y0; y < y1; ++y) {
        const auto storedX = static_cast<size_t>(reverseStoredX ? w - 1 - y : y);
        uint8_t* o = dst + static_cast<size_t>(y) * outStride;
        for (int x = x0; x < x1; ++x) {
          const auto storedY = static_cast<size_t>(reverseStoredY ? h - 1 - x : x);
          store(o + static_cast<size_t>(x) * 4, load(src + storedY * inStride + storedX * 4));
        }
      }
    }
  }
  return out;
}

}  // namespace

void TurnUpright(Picture& picture, Orientation orientation) {
  if (picture.Width() == 0 || picture.Height() == 0) {
    return;
  }
  switch (orientation) {
    case Orientation::kNormal:
      return;
    case Orientation::kMirrorHorizontal:
      mirrorRows(picture);
      return;
    case Orientation::kRotate180:
      turnHalf(picture);
      return;
    case Orientation::kMirrorVertical:
      mirrorColumns(picture);
      return;
    case Orientation::kTranspose:
      picture = swapAxes(picture, false, false);
      return;
    case Orientation::kRotate90:
      picture = swapAxes(picture, false, true);
      return;
    case Orientation::kTransverse:
      picture = swapAxes(picture, true, true);
      return;
    case Orientation::kRotate270:
      picture = swapAxes(picture, true, false);
      return;
  }
}

}  // namespace mosaic
