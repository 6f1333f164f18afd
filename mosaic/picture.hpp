#pragma once
// An in-memory picture of 8-bit red, green, blue and alpha channels (alpha not
// premultiplied), addressed by its own bounds, and the rectangle copy that
// replaces pixels.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <utility>
#include <vector>

namespace mosaic {

// Leaves new bytes uninitialised where a vector would zero them: decoders
// overwrite every pixel of the buffers they size, and zeroing a picture of
// tens of megabytes first costs as much as a quarter turn of it.
template <typename T>
struct UninitialisedAllocator : std::allocator<T> {
  UninitialisedAllocator() = default;
  template <typename U>
  UninitialisedAllocator(const UninitialisedAllocator<U>&) noexcept {}  // NOLINT: as std::allocator
  template <typename U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <typename U, typename... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

struct Point {
  int x = 0;
  int y = 0;
};

// Left and top inclusive, right and bottom exclusive.
struct Rect {
  int x0 = 0;
  int y0 = 0;
  int x1 = 0;
  int y1 = 0;

  int Width() const { return x1 > x0 ? x1 - x0 : 0; }
  int Height() const { return y1 > y0 ? y1 - y0 : 0; }
  bool Empty() const { return Width() == 0 || Height() == 0; }
  // The common part of two rectangles; empty (and anchored at x0, y0) when
  // they do not meet.
  Rect Intersect(const Rect& other) const;
  bool operator==(const Rect&) const = default;
};

// Pixels held elsewhere, read only: rows of bounds.Width() RGBA pixels,
// `stride` bytes apart, addressed by the bounds.
struct PixelsView {
  const uint8_t* data = nullptr;
  Rect bounds;
  size_t stride = 0;
  const uint8_t* At(int x, int y) const {
    return data + static_cast<size_t>(y - bounds.y0) * stride +
           static_cast<size_t>(x - bounds.x0) * 4;
  }
};

class Picture {
 public:
  Picture() = default;
  // Every pixel starts as transparent black. Callers bound the size first
  // (see MaxPixels in mosaic/jpeg.hpp) so that no picture is larger than allowed.
  explicit Picture(const Rect& bounds);

  const Rect& Bounds() const { return bounds_; }
  int Width() const { return bounds_.Width(); }
  int Height() const { return bounds_.Height(); }
  // Bytes from one row to the next.
  size_t Stride() const { return static_cast<size_t>(Width()) * 4; }

  // The four channels of the pixel at (x, y) in the picture's coordinates.
  // The point must lie inside the bounds.
  uint8_t* At(int x, int y) { return pix_.data() + offset(x, y); }
  const uint8_t* At(int x, int y) const { return pix_.data() + offset(x, y); }

  uint8_t* Data() { return pix_.data(); }
  const uint8_t* Data() const { return pix_.data(); }
  size_t SizeBytes() const { return pix_.size(); }
  PixelsView View() const { return PixelsView{pix_.data(), bounds_, Stride()}; }

  // Makes the picture `bounds` in size, reusing its buffer; pixel values are
  // left as they were, and new ones are not initialised (for decoders that
  // overwrite every pixel).
  void Reshape(const Rect& bounds);

 private:
  size_t offset(int x, int y) const {
    return static_cast<size_t>(y - bounds_.y0) * Stride() + static_cast<size_t>(x - bounds_.x0) * 4;
  }

  Rect bounds_;
  std::vector<uint8_t, UninitialisedAllocator<uint8_t>> pix_;
};

// Copies `src` into `dst` over the rectangle `r` (in dst's coordinates),
// starting at `srcPoint` in src: dst pixel (r.x0 + dx, r.y0 + dy) takes src
// pixel (srcPoint.x + dx, srcPoint.y + dy). The copy replaces pixels and is
// clipped to both pictures' bounds.
void DrawCopy(Picture& dst, const Rect& r, const PixelsView& src, Point srcPoint);
inline void DrawCopy(Picture& dst, const Rect& r, const Picture& src, Point srcPoint) {
  DrawCopy(dst, r, src.View(), srcPoint);
}

}  // namespace mosaic
