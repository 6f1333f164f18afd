// Reads the EXIF orientation of arbitrary bytes, as a whole JPEG file and as
// an EXIF block, and decodes them the right way up: the reader must never
// read outside the bytes or loop, and turning must keep every pixel.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "mosaic/exif.hpp"
#include "mosaic/jpeg.hpp"

namespace {

bool valid(mosaic::Orientation o) {
  const int v = static_cast<int>(o);
  return v >= 1 && v <= 8;
}

bool swapsAxes(mosaic::Orientation o) {
  return static_cast<int>(o) >= 5;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const mosaic::Orientation inFile = mosaic::ExifOrientation(bytes);
  if (!valid(inFile) || !valid(mosaic::ExifBlockOrientation(bytes))) {
    __builtin_trap();
  }
  // The same bytes as the TIFF part of an EXIF block.
  const std::string block = std::string("Exif\0\0", 6) + std::string(bytes);
  if (!valid(mosaic::ExifBlockOrientation(block))) {
    __builtin_trap();
  }

  constexpr uint64_t kMaxPixels = 1 << 18;
  mosaic::JpegDecoder decoder;
  mosaic::Picture stored;
  mosaic::Picture upright;
  const bool decoded = decoder.Decode(bytes, stored, kMaxPixels).ok();
  const bool turned = decoder.DecodeUpright(bytes, upright, kMaxPixels).ok();
  if (decoded != turned) {
    __builtin_trap();
  }
  if (decoded) {
    const bool swapped = swapsAxes(inFile);
    if (upright.Width() != (swapped ? stored.Height() : stored.Width()) ||
        upright.Height() != (swapped ? stored.Width() : stored.Height()) ||
        upright.SizeBytes() != stored.SizeBytes()) {
      __builtin_trap();
    }
  }
  return 0;
}
