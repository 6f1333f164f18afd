#include "mosaic/orient.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <system_error>
#include <thread>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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
// pixel (sx(y), sy(x)), with sx(y) = y or w - 1 - y and sy(x) = x or
// h - 1 - x, w and h being the stored width and height.
class AxisSwap {
 public:
  // 32 x 32 blocks of the output: the 32 stored rows a block reads stay in
  // the cache while their columns are written out as rows.
  static constexpr int kBlock = 32;

  AxisSwap(const Picture& in, Picture& out, bool reverseStoredX, bool reverseStoredY)
      : src_(in.Data()),
        dst_(out.Data()),
        inStride_(in.Stride()),
        outStride_(out.Stride()),
        w_(in.Width()),
        h_(in.Height()),
        reverseX_(reverseStoredX),
        reverseY_(reverseStoredY) {}

  // Output rows [from, to), a multiple of the block height apart.
  void Run(int from, int to) const {
    for (int y0 = from; y0 < to; y0 += kBlock) {
      const int y1 = std::min(y0 + kBlock, to);
      for (int x0 = 0; x0 < h_; x0 += kBlock) {
        block(x0, std::min(x0 + kBlock, h_), y0, y1);
      }
    }
  }

 private:
  int storedX(int y) const { return reverseX_ ? w_ - 1 - y : y; }
  int storedY(int x) const { return reverseY_ ? h_ - 1 - x : x; }
  const uint8_t* from(int x, int y) const {
    return src_ + static_cast<size_t>(storedY(x)) * inStride_ + static_cast<size_t>(storedX(y)) * 4;
  }
  uint8_t* to(int x, int y) const {
    return dst_ + static_cast<size_t>(y) * outStride_ + static_cast<size_t>(x) * 4;
  }
  void one(int x, int y) const { store(to(x, y), load(from(x, y))); }

  void block(int x0, int x1, int y0, int y1) const {
    int y = y0;
#if defined(__SSE2__)
    for (; y + 4 <= y1; y += 4) {
      int x = x0;
      for (; x + 4 <= x1; x += 4) {
        quad(x, y);
      }
      for (; x < x1; ++x) {
        for (int k = 0; k < 4; ++k) {
          one(x, y + k);
        }
      }
    }
#endif
    for (; y < y1; ++y) {
      for (int x = x0; x < x1; ++x) {
        one(x, y);
      }
    }
  }

#if defined(__SSE2__)
  // The 4 x 4 output pixels from (x, y): four stored rows of four pixels,
  // transposed in registers.
  void quad(int x, int y) const {
    // The leftmost of the four stored columns; with reversed columns, lane j
    // belongs to output row y + 3 - j.
    const int column = reverseX_ ? storedX(y + 3) : storedX(y);
    __m128i r[4];
    for (int k = 0; k < 4; ++k) {
      r[k] = _mm_loadu_si128(
          reinterpret_cast<const __m128i*>(src_ + static_cast<size_t>(storedY(x + k)) * inStride_ +
                                           static_cast<size_t>(column) * 4));
    }
    const __m128i t0 = _mm_unpacklo_epi32(r[0], r[1]);
    const __m128i t1 = _mm_unpacklo_epi32(r[2], r[3]);
    const __m128i t2 = _mm_unpackhi_epi32(r[0], r[1]);
    const __m128i t3 = _mm_unpackhi_epi32(r[2], r[3]);
    const __m128i lanes[4] = {_mm_unpacklo_epi64(t0, t1), _mm_unpackhi_epi64(t0, t1),
                              _mm_unpacklo_epi64(t2, t3), _mm_unpackhi_epi64(t2, t3)};
    for (int j = 0; j < 4; ++j) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(to(x, reverseX_ ? y + 3 - j : y + j)), lanes[j]);
    }
  }
#endif

  const uint8_t* src_;
  uint8_t* dst_;
  size_t inStride_;
  size_t outStride_;
  int w_;
  int h_;
  bool reverseX_;
  bool reverseY_;
};

Picture swapAxes(const Picture& in, bool reverseStoredX, bool reverseStoredY) {
  Picture out;
  out.Reshape(Rect{0, 0, in.Height(), in.Width()});
  const AxisSwap swap(in, out, reverseStoredX, reverseStoredY);
  // A large picture is turned in bands of output rows on a few threads: the
  // work is bound by memory, which one core does not saturate.
  constexpr uint64_t kPixelsPerThread = uint64_t{1} << 21;
  const int rows = out.Height();
  const auto pixels = static_cast<uint64_t>(in.Width()) * static_cast<uint64_t>(in.Height());
  const int bands = static_cast<int>(std::clamp<uint64_t>(pixels / kPixelsPerThread, 1, 4));
  const int bandRows = (rows / bands + AxisSwap::kBlock - 1) / AxisSwap::kBlock * AxisSwap::kBlock;
  std::vector<std::thread> helpers;
  int from = bandRows;
  for (; from < rows; from += bandRows) {
    const int to = std::min(from + bandRows, rows);
    try {
      helpers.emplace_back([&swap, from, to] { swap.Run(from, to); });
    } catch (const std::system_error&) {
      break;  // no thread to spare: this thread does the rest
    }
  }
  swap.Run(0, std::min(bandRows, rows));
  if (from < rows) {
    swap.Run(from, rows);
  }
  for (std::thread& t : helpers) {
    t.join();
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
