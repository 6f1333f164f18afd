#pragma once
// Small pictures, JPEG files and tile directories made by the tests themselves.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "mosaic/jpeg.hpp"
#include "mosaic/picture.hpp"

namespace mosaic::testing {

struct Rgb {
  uint8_t r = 0;
  uint8_t g = 0;
  uint8_t b = 0;
  bool operator==(const Rgb&) const = default;
};

// A picture at the origin, every pixel opaque `color`.
Picture Solid(int width, int height, Rgb color);
// A picture whose pixel (x, y) is fn(x, y), opaque.
Picture Painted(int width, int height, const std::function<Rgb(int, int)>& fn);
Rgb PixelAt(const Picture& picture, int x, int y);

// JPEG bytes of the picture; by default nearly lossless (quality 100, no
// chroma subsampling) so that colours survive.
std::string Jpeg(const Picture& picture, int quality = 100, bool progressive = false);
// A grayscale JPEG of one level, and a CMYK JPEG with the given stored
// (Adobe-inverted) samples, made through TurboJPEG directly.
std::string GrayJpeg(int width, int height, uint8_t level);
// The picture through TurboJPEG with a TJSAMP_* subsampling (TJSAMP_GRAY
// makes a grayscale file) and TJFLAG_* flags.
std::string TjJpeg(const Picture& picture, int tjSubsampling, int quality, int tjFlags);
std::string CmykJpeg(int width, int height, const uint8_t cmyk[4]);

// An EXIF block (APP1 payload: "Exif\0\0", a TIFF header, one image
// directory) whose only entry is the orientation tag with `orientation`.
std::string ExifBlock(uint16_t orientation, bool bigEndian = false);
// The JPEG file with an APP1 segment holding `payload` right after its SOI.
std::string WithApp1(std::string_view jpeg, std::string_view payload);

// Decodes standard padded Base64; nullopt for anything else.
std::optional<std::string> Base64Decode(std::string_view text);

void WriteFile(const std::filesystem::path& path, std::string_view bytes);
std::string ReadFile(const std::filesystem::path& path);

// A fresh directory under the system's temporary directory, removed at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& Path() const { return path_; }
  std::string Str() const { return path_.string(); }

 private:
  std::filesystem::path path_;
};

// Collects what the code under test prints to standard output.
class StdoutCapture {
 public:
  StdoutCapture();
  ~StdoutCapture();
  // Stops capturing and returns the lines printed.
  std::vector<std::string> Lines();

 private:
  bool active_ = true;
};

}  // namespace mosaic::testing
