// Decodes arbitrary bytes as a JPEG picture, as uploads and tile files are,
// then runs what the mosaic does with a decoded picture.
#include <cstddef>
#include <cstdint>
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
  if (!picture.ok()) {
    return 0;
  }
  (void)mosaic::averageColor(*picture);
  (void)mosaic::Resize(*picture, 7);
  return 0;
}
