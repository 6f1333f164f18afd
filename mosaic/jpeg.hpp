#pragma once
// JPEG decoding and encoding on libjpeg-turbo's TurboJPEG API. Decoding
// recognises the format from the first bytes, refuses a picture whose header
// declares more pixels than a bound before any pixel memory is allocated, and
// reports a damaged file with the decoder's own message; nothing here ever
// ends the process.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/reader.hpp"
#include "base/result.hpp"
#include "base/settings.hpp"
#include "mosaic/picture.hpp"

namespace mosaic {

// The message for anything that does not begin like a JPEG file.
inline constexpr std::string_view kUnknownFormatMessage = "image: unknown format";

// Pictures and tiles larger than this many pixels are refused, unless the
// environment variable TESSEL_MAX_PIXELS sets another positive bound.
inline constexpr uint64_t kDefaultMaxPixels = base::DefaultOf("TESSEL_MAX_PIXELS");
// The bound in force: TESSEL_MAX_PIXELS read once, or the default.
uint64_t MaxPixels();

struct DecodeError {
  enum class Kind {
    kUnknownFormat,  // does not begin like a JPEG file (also empty or unreadable at once)
    kDamaged,        // the JPEG decoder's own message, or a read error part-way through
    kTooLarge,       // more pixels than the bound, or more bytes than any such picture needs
  };
  Kind kind = Kind::kDamaged;
  std::string message;
};

// What a JPEG file's header declares, read before any pixel is decoded.
struct JpegHeader {
  int width = 0;
  int height = 0;
  std::string_view bytes;  // the whole stream, held by the decoder that read it
};

// Decodes JPEG pictures into 8-bit RGBA pictures with bounds at the origin:
// baseline, progressive, grayscale and CMYK (Adobe's inverted convention).
// Holds one decoder handle and a read buffer that it reuses, so a thread that
// decodes many files keeps one of these. One thread at a time.
class JpegDecoder {
 public:
  JpegDecoder();
  ~JpegDecoder();
  JpegDecoder(JpegDecoder&&) noexcept;
  JpegDecoder& operator=(JpegDecoder&&) noexcept;
  JpegDecoder(const JpegDecoder&) = delete;
  JpegDecoder& operator=(const JpegDecoder&) = delete;

  // Decodes the bytes into `out`, reusing its buffer.
  base::Result<void, DecodeError> Decode(std::string_view bytes, Picture& out, uint64_t maxPixels);
  // Reads the stream to its end (bounded) and decodes it.
  base::Result<void, DecodeError> Decode(base::Reader& in, Picture& out, uint64_t maxPixels);

  // Decodes like Decode, then turns the picture the right way up as the
  // file's EXIF orientation says (mosaic/exif.hpp); a file without one, or
  // with a malformed one, gives exactly what Decode gives. The pixel bound
  // holds for the turned picture too: turning keeps the pixel count.
  base::Result<void, DecodeError> DecodeUpright(std::string_view bytes, Picture& out,
                                                uint64_t maxPixels);
  base::Result<void, DecodeError> DecodeUpright(base::Reader& in, Picture& out, uint64_t maxPixels);

  // Gives the top-left keepWidth x keepHeight part of Resize(decoded picture,
  // newWidth), to the last bit, but works out only those pixels where the
  // file allows it (YCbCr 4:2:0 and 4:4:4, grayscale): libjpeg's own
  // upsampling and colour conversion are applied to just the sampled pixels.
  // Other files are decoded whole and resized. With a scale, the same of
  // ResizeScaled (mosaic/matching.hpp).
  base::Result<void, DecodeError> DecodeResized(std::string_view bytes, int64_t newWidth,
                                                int keepWidth, int keepHeight, Picture& out,
                                                uint64_t maxPixels, int scale = 1);
  base::Result<void, DecodeError> DecodeResized(base::Reader& in, int64_t newWidth, int keepWidth,
                                                int keepHeight, Picture& out, uint64_t maxPixels,
                                                int scale = 1);

  // Reads the stream to its end (bounded) and the picture's header, with
  // every refusal Decode makes before it decodes pixels (unknown format, a
  // damaged header, more pixels than the bound), so that a caller can
  // reserve memory for the picture first; then it decodes header.bytes. The
  // bytes stay valid until this decoder reads another stream.
  base::Result<JpegHeader, DecodeError> ReadHeader(base::Reader& in, uint64_t maxPixels);

 private:
  struct Impl;
  base::Result<void, DecodeError> readAll(base::Reader& in, uint64_t maxPixels,
                                          std::string_view& bytes);
  std::unique_ptr<Impl> impl_;
};

base::Result<Picture, DecodeError> DecodeJpeg(std::string_view bytes,
                                              uint64_t maxPixels = MaxPixels());
base::Result<Picture, DecodeError> DecodeJpeg(base::Reader& in, uint64_t maxPixels = MaxPixels());

// The most bytes a JPEG stream may have when its picture is within `maxPixels`:
// more than the picture's raw RGBA size (plus room for metadata) is refused.
uint64_t MaxJpegBytes(uint64_t maxPixels);

struct EncodeOptions {
  enum class Subsampling { k420, k444 };
  int quality = 75;  // 1 to 100
  Subsampling subsampling = Subsampling::k420;
  bool progressive = false;
};

// Encodes the picture's red, green and blue channels (alpha is dropped) as a
// JPEG file. The defaults give baseline JPEG at quality 75.
base::Result<std::string> EncodeJpeg(const Picture& picture, const EncodeOptions& options = {});

}  // namespace mosaic
