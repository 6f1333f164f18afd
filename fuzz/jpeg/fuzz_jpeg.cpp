// Decodes arbitrary bytes as a JPEG picture, as uploads and tile files are,
// then runs what the mosaic does with a decoded picture.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "mosaic/jpeg.hpp"
#include "mosaic/matching.hpp"
#include "mosaic/tiles.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A small pixel bound keeps each run fast; the bound itself is part of what
  // is exercised (headers declaring huge pictures).
  constexpr uint64_t kMaxPixels = 1 << 20;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto picture = mosaic::DecodeJpeg(bytes, kMaxPixels);
  // The sampled decoding of placed tiles parses the same bytes its own way;
  // when both succeed they must agree to the last bit.
  mosaic::JpegDecoder decoder;
  mosaic::Picture sampled;
  const int64_t newWidth = size % 13;
  const int keep = static_cast<int>(size % 17) + 1;
  const int scale = static_cast<int>(size % 4) + 1;  // an output scale's finer sampling
  auto resized = decoder.DecodeResized(bytes, newWidth, keep, keep, sampled, kMaxPixels, scale);
  // Both ways accept and refuse the same files.
  if (picture.ok() != resized.ok()) {
    __builtin_trap();
  }
  if (!picture.ok()) {
    return 0;
  }
  (void)mosaic::averageColor(*picture);
  const mosaic::Picture want = mosaic::ResizeScaled(*picture, newWidth, scale);
  if (resized.ok()) {
    for (int y = 0; y < sampled.Height(); ++y) {
      if (sampled.Width() > want.Width() || y >= want.Height() ||
          std::memcmp(sampled.At(0, y), want.At(0, y), static_cast<size_t>(sampled.Width()) * 4) !=
              0) {
        __builtin_trap();
      }
    }
  }
  return 0;
}
