#include "mosaic/exif.hpp"

#include <cstddef>
#include <cstdint>

namespace mosaic {
namespace {

constexpr std::string_view kExifHeader{"Exif\0\0", 6};
constexpr uint16_t kOrientationTag = 274;
constexpr uint16_t kShortType = 3;
constexpr size_t kEntrySize = 12;

uint8_t byteAt(std::string_view bytes, size_t at) {
  return static_cast<uint8_t>(bytes[at]);
}

// Reads the TIFF structure's numbers in the byte order its header names.
class TiffReader {
 public:
  TiffReader(std::string_view tiff, bool bigEndian) : tiff_(tiff), bigEndian_(bigEndian) {}

  bool Has(uint64_t at, uint64_t size) const {
    return at <= tiff_.size() && size <= tiff_.size() - at;
  }
  uint16_t U16(size_t at) const {
    const unsigned a = byteAt(tiff_, at);
    const unsigned b = byteAt(tiff_, at + 1);
    return static_cast<uint16_t>(bigEndian_ ? (a << 8) | b : (b << 8) | a);
  }
  uint32_t U32(size_t at) const {
    const uint32_t hi = U16(at);
    const uint32_t lo = U16(at + 2);
    return bigEndian_ ? (hi << 16) | lo : (lo << 16) | hi;
  }

 private:
  std::string_view tiff_;
  bool bigEndian_;
};

Orientation fromValue(uint16_t value) {
  return value >= 1 && value <= 8 ? static_cast<Orientation>(value) : Orientation::kNormal;
}

}  // namespace

Orientation ExifBlockOrientation(std::string_view block) {
  if (!block.starts_with(kExifHeader)) {
    return Orientation::kNormal;
  }
  const std::string_view tiff = block.substr(kExifHeader.size());
  if (tiff.size() < 8) {
    return Orientation::kNormal;
  }
  const bool little = tiff[0] == 'I' && tiff[1] == 'I';
  const bool big = tiff[0] == 'M' && tiff[1] == 'M';
  if (!little && !big) {
    return Orientation::kNormal;
  }
  const TiffReader tiffReader(tiff, big);
  if (tiffReader.U16(2) != 42) {
    return Orientation::kNormal;
  }
  // Only the first image directory describes the main picture (the second
  // one, if any, describes the thumbnail), so no directory chain is followed.
  const uint64_t ifd = tiffReader.U32(4);
  if (!tiffReader.Has(ifd, 2)) {
    return Orientation::kNormal;
  }
  const uint16_t count = tiffReader.U16(static_cast<size_t>(ifd));
  for (uint64_t i = 0; i < count; ++i) {
    const uint64_t entry = ifd + 2 + i * kEntrySize;
    if (!tiffReader.Has(entry, kEntrySize)) {
      break;  // a directory cut short: the entries that are there still count
    }
    const auto at = static_cast<size_t>(entry);
    if (tiffReader.U16(at) != kOrientationTag) {
      continue;
    }
    // One SHORT, stored in the first two bytes of the value field.
    if (tiffReader.U16(at + 2) != kShortType || tiffReader.U32(at + 4) < 1) {
      return Orientation::kNormal;
    }
    return fromValue(tiffReader.U16(at + 8));
  }
  return Orientation::kNormal;
}

Orientation ExifOrientation(std::string_view jpeg) {
  if (jpeg.size() < 4 || byteAt(jpeg, 0) != 0xFF || byteAt(jpeg, 1) != 0xD8) {
    return Orientation::kNormal;
  }
  // The segments before the first scan; the EXIF block is among them.
  size_t at = 2;
  while (at + 2 <= jpeg.size()) {
    if (byteAt(jpeg, at) != 0xFF) {
      return Orientation::kNormal;
    }
    const uint8_t marker = byteAt(jpeg, at + 1);
    if (marker == 0xFF) {
      ++at;  // a fill byte before the marker
      continue;
    }
    at += 2;
    if (marker == 0xD8 || marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {
      continue;  // markers without a length
    }
    if (marker == 0xDA || marker == 0xD9 || at + 2 > jpeg.size()) {
      return Orientation::kNormal;
    }
    const size_t length = (size_t{byteAt(jpeg, at)} << 8) | byteAt(jpeg, at + 1);
    if (length < 2 || length > jpeg.size() - at) {
      return Orientation::kNormal;
    }
    const std::string_view payload = jpeg.substr(at + 2, length - 2);
    if (marker == 0xE1 && payload.starts_with(kExifHeader)) {
      return ExifBlockOrientation(payload);
    }
    at += length;
  }
  return Orientation::kNormal;
}

}  // namespace mosaic
