#include "mosaic/jpeg.hpp"

#include <turbojpeg.h>

#include <algorithm>
#include <cstring>

#include "base/settings.hpp"
#include "mosaic/matching.hpp"
#include "mosaic/orient.hpp"

namespace mosaic {
namespace {

struct TjHandleDeleter {
  void operator()(void* handle) const { tjDestroy(handle); }
};
using TjHandle = std::unique_ptr<void, TjHandleDeleter>;

struct TjBufferDeleter {
  void operator()(unsigned char* buffer) const { tjFree(buffer); }
};
using TjBuffer = std::unique_ptr<unsigned char, TjBufferDeleter>;

// Stop at the first warning (a truncated or corrupt file is an error, and
// decoding it further is wasted work) and refuse progressive files with an
// absurd number of scans, which would otherwise take minutes to decode.
constexpr int kDecodeFlags = TJFLAG_STOPONWARNING | TJFLAG_LIMITSCANS;

std::string tjMessage(tjhandle handle) {
  const char* text = tjGetErrorStr2(handle);
  return text != nullptr && *text != '\0' ? std::string(text) : std::string("JPEG decoding failed");
}

bool looksLikeJpeg(std::string_view bytes) {
  return bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
         static_cast<unsigned char>(bytes[1]) == 0xD8;
}

DecodeError damaged(std::string message) {
  return DecodeError{DecodeError::Kind::kDamaged, std::move(message)};
}

DecodeError tooLarge(int width, int height, uint64_t maxPixels) {
  return DecodeError{DecodeError::Kind::kTooLarge,
                     "image too large: " + std::to_string(width) + "x" + std::to_string(height) +
                         " pixels, more than " + std::to_string(maxPixels)};
}

// What tjDecompressHeader3 tells of a file.
struct FileHeader {
  int width = 0;
  int height = 0;
  int subsampling = 0;
  int colorspace = 0;
  uint64_t Pixels() const { return static_cast<uint64_t>(width) * static_cast<uint64_t>(height); }
};

// Recognises the format and reads the header; every refusal before pixels
// are decoded except the pixel bound, which callers check where they need it.
base::Result<FileHeader, DecodeError> readFileHeader(tjhandle handle, std::string_view bytes) {
  if (!looksLikeJpeg(bytes)) {
    return DecodeError{DecodeError::Kind::kUnknownFormat, std::string(kUnknownFormatMessage)};
  }
  if (handle == nullptr) {
    return damaged("cannot start the JPEG decoder");
  }
  FileHeader h;
  if (tjDecompressHeader3(handle, reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<unsigned long>(bytes.size()), &h.width, &h.height,
                          &h.subsampling, &h.colorspace) != 0) {
    return damaged(tjMessage(handle));
  }
  if (h.width <= 0 || h.height <= 0) {
    return damaged("invalid JPEG file: no picture header");
  }
  return h;
}

// Stored CMYK samples follow Adobe's convention, inverted (255 means no ink),
// which is also what libjpeg writes; so each colour is its stored value scaled
// by the stored black value.
void cmykToRgba(const unsigned char* cmyk, size_t pixels, uint8_t* rgba) {
  for (size_t i = 0; i < pixels; ++i, cmyk += 4, rgba += 4) {
    const unsigned k = cmyk[3];
    rgba[0] = static_cast<uint8_t>((cmyk[0] * k + 127) / 255);
    rgba[1] = static_cast<uint8_t>((cmyk[1] * k + 127) / 255);
    rgba[2] = static_cast<uint8_t>((cmyk[2] * k + 127) / 255);
    rgba[3] = 255;
  }
}

}  // namespace

uint64_t MaxPixels() {
  static const uint64_t bound = base::Number("TESSEL_MAX_PIXELS");
  return bound;
}

uint64_t MaxJpegBytes(uint64_t maxPixels) {
  constexpr uint64_t kMetadataRoom = uint64_t{16} << 20;
  constexpr uint64_t kCeiling = uint64_t{1} << 40;
  return std::min(maxPixels, kCeiling) * 4 + kMetadataRoom;
}

struct JpegDecoder::Impl {
  TjHandle handle{tjInitDecompress()};
  std::string input;                // the bytes of the last stream read
  std::vector<unsigned char> cmyk;  // scratch for CMYK pictures
  std::vector<unsigned char> yuv;   // planes for sampled decoding
  Picture full;                     // whole pictures decoded for resizing
};

JpegDecoder::JpegDecoder() : impl_(std::make_unique<Impl>()) {}
JpegDecoder::~JpegDecoder() = default;
JpegDecoder::JpegDecoder(JpegDecoder&&) noexcept = default;
JpegDecoder& JpegDecoder::operator=(JpegDecoder&&) noexcept = default;

base::Result<void, DecodeError> JpegDecoder::Decode(std::string_view bytes, Picture& out,
                                                    uint64_t maxPixels) {
  tjhandle handle = impl_->handle.get();
  auto header = readFileHeader(handle, bytes);
  if (!header.ok()) {
    return header.error();
  }
  const auto [width, height, subsampling, colorspace] = *header;
  const uint64_t pixels = header->Pixels();
  if (pixels > maxPixels) {
    return tooLarge(width, height, maxPixels);
  }
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  out.Reshape(Rect{0, 0, width, height});
  const bool cmyk = colorspace == TJCS_CMYK || colorspace == TJCS_YCCK;
  unsigned char* target = out.Data();
  int format = TJPF_RGBA;
  if (cmyk) {
    impl_->cmyk.resize(static_cast<size_t>(pixels) * 4);
    target = impl_->cmyk.data();
    format = TJPF_CMYK;
  }
  if (tjDecompress2(handle, data, static_cast<unsigned long>(bytes.size()), target, width,
                    width * 4, height, format, kDecodeFlags) != 0) {
    return damaged(tjMessage(handle));
  }
  if (cmyk) {
    cmykToRgba(impl_->cmyk.data(), static_cast<size_t>(pixels), out.Data());
  }
  return {};
}

base::Result<void, DecodeError> JpegDecoder::readAll(base::Reader& in, uint64_t maxPixels,
                                                     std::string_view& bytes) {
  // The buffer keeps its size between calls and only grows, so decoding many
  // small files neither allocates nor clears memory for each one.
  std::string& buffer = impl_->input;
  const uint64_t limit = MaxJpegBytes(maxPixels);
  constexpr size_t kChunk = size_t{64} * 1024;
  size_t used = 0;
  for (;;) {
    if (buffer.size() - used < kChunk / 2) {
      buffer.resize(std::max(buffer.size() * 2, used + kChunk));
    }
    auto n = in.Read(buffer.data() + used, buffer.size() - used);
    if (!n.ok()) {
      // A stream that fails before its first bytes could be looked at has no
      // recognisable format (a directory opened as a file reads like this).
      if (used < 2) {
        return DecodeError{DecodeError::Kind::kUnknownFormat, std::string(kUnknownFormatMessage)};
      }
      return damaged(n.error().message);
    }
    if (*n == 0) {
      break;
    }
    used += *n;
    if (used >= 2 && !looksLikeJpeg(std::string_view(buffer.data(), used))) {
      return DecodeError{DecodeError::Kind::kUnknownFormat, std::string(kUnknownFormatMessage)};
    }
    if (used > limit) {
      return DecodeError{DecodeError::Kind::kTooLarge,
                         "image too large: more than " + std::to_string(limit) + " bytes"};
    }
  }
  bytes = std::string_view(buffer.data(), used);
  return {};
}

base::Result<JpegHeader, DecodeError> JpegDecoder::ReadHeader(base::Reader& in,
                                                              uint64_t maxPixels) {
  std::string_view bytes;
  auto read = readAll(in, maxPixels, bytes);
  if (!read.ok()) {
    return read.error();
  }
  auto header = readFileHeader(impl_->handle.get(), bytes);
  if (!header.ok()) {
    return header.error();
  }
  const int width = header->width;
  const int height = header->height;
  if (header->Pixels() > maxPixels) {
    return tooLarge(width, height, maxPixels);
  }
  return JpegHeader{width, height, bytes};
}

base::Result<void, DecodeError> JpegDecoder::Decode(base::Reader& in, Picture& out,
                                                    uint64_t maxPixels) {
  std::string_view bytes;
  auto read = readAll(in, maxPixels, bytes);
  if (!read.ok()) {
    return read;
  }
  return Decode(bytes, out, maxPixels);
}

base::Result<void, DecodeError> JpegDecoder::DecodeUpright(std::string_view bytes, Picture& out,
                                                           uint64_t maxPixels) {
  auto decoded = Decode(bytes, out, maxPixels);
  if (decoded.ok()) {
    TurnUpright(out, ExifOrientation(bytes));
  }
  return decoded;
}

base::Result<void, DecodeError> JpegDecoder::DecodeUpright(base::Reader& in, Picture& out,
                                                           uint64_t maxPixels) {
  std::string_view bytes;
  auto read = readAll(in, maxPixels, bytes);
  if (!read.ok()) {
    return read;
  }
  return DecodeUpright(bytes, out, maxPixels);
}

base::Result<void, DecodeError> JpegDecoder::DecodeResized(base::Reader& in, int64_t newWidth,
                                                           int keepWidth, int keepHeight,
                                                           Picture& out, uint64_t maxPixels,
                                                           int scale) {
  std::string_view bytes;
  auto read = readAll(in, maxPixels, bytes);
  if (!read.ok()) {
    return read;
  }
  return DecodeResized(bytes, newWidth, keepWidth, keepHeight, out, maxPixels, scale);
}

namespace {

// libjpeg's YCbCr to RGB conversion (jdcolor.c), table for table: 16-bit
// fixed point, rounded the same way, so that the results are identical.
struct YccTables {
  int crR[256];
  int cbB[256];
  int32_t crG[256];
  int32_t cbG[256];
  YccTables() {
    constexpr int kScaleBits = 16;
    constexpr int32_t kHalf = int32_t{1} << (kScaleBits - 1);
    // libjpeg's own FIX() rounding, kept so that the sampled pixels match its decoder bit for bit.
    // NOLINTNEXTLINE(bugprone-incorrect-roundings)
    auto fix = [](double v) { return static_cast<int32_t>(v * (1 << kScaleBits) + 0.5); };
    for (int i = 0; i < 256; ++i) {
      const int32_t x = i - 128;
      crR[i] = (fix(1.40200) * x + kHalf) >> kScaleBits;
      cbB[i] = (fix(1.77200) * x + kHalf) >> kScaleBits;
      crG[i] = -fix(0.71414) * x;
      cbG[i] = -fix(0.34414) * x + kHalf;
    }
  }
  void Convert(int y, int cb, int cr, uint8_t* rgba) const {
    rgba[0] = clamp(y + crR[cr]);
    rgba[1] = clamp(y + ((cbG[cb] + crG[cr]) >> 16));
    rgba[2] = clamp(y + cbB[cb]);
    rgba[3] = 255;
  }
  static uint8_t clamp(int v) { return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v); }
};

const YccTables& yccTables() {
  static const YccTables tables;
  return tables;
}

// One chroma plane of a 4:2:0 picture, upsampled at a single full-size
// position exactly as libjpeg's "fancy" triangle filter (jdsample.c,
// h2v2_fancy_upsample) does it: the nearer chroma row weighs 3, the other 1,
// the rows above the first and below the last repeat them, and the first
// and last columns have their own rounding.
int fancy420(const uint8_t* plane, int stride, int width, int height, int x, int y) {
  const int i = x / 2;
  const int j = y / 2;
  const int neighbour = y % 2 == 0 ? std::max(j - 1, 0) : std::min(j + 1, height - 1);
  const uint8_t* near = plane + static_cast<size_t>(j) * stride;
  const uint8_t* far = plane + static_cast<size_t>(neighbour) * stride;
  auto colsum = [&](int k) { return near[k] * 3 + far[k]; };
  if (x % 2 == 0) {
    return i == 0 ? (colsum(0) * 4 + 8) >> 4 : (colsum(i) * 3 + colsum(i - 1) + 8) >> 4;
  }
  return i == width - 1 ? (colsum(i) * 4 + 7) >> 4 : (colsum(i) * 3 + colsum(i + 1) + 7) >> 4;
}

}  // namespace

base::Result<void, DecodeError> JpegDecoder::DecodeResized(std::string_view bytes, int64_t newWidth,
                                                           int keepWidth, int keepHeight,
                                                           Picture& out, uint64_t maxPixels,
                                                           int scale) {
  scale = std::max(scale, 1);
  tjhandle handle = impl_->handle.get();
  auto header = readFileHeader(handle, bytes);
  if (!header.ok()) {
    return header.error();
  }
  const auto [width, height, subsampling, colorspace] = *header;
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto size = static_cast<unsigned long>(bytes.size());
  // libjpeg upsamples chroma planes of one or two columns by plain
  // replication rather than its triangle filter: leave those to it.
  const bool sampled = colorspace == TJCS_GRAY ||
                       (colorspace == TJCS_YCbCr && subsampling == TJSAMP_444) ||
                       (colorspace == TJCS_YCbCr && subsampling == TJSAMP_420 && width > 4);
  if (!sampled) {
    Picture& full = impl_->full;
    auto decoded = Decode(bytes, full, maxPixels);
    if (!decoded.ok()) {
      return decoded;
    }
    const Picture resized = ResizeScaled(full, newWidth, scale);
    out.Reshape(Rect{0, 0, std::min(resized.Width(), std::max(keepWidth, 0)),
                     std::min(resized.Height(), std::max(keepHeight, 0))});
    DrawCopy(out, out.Bounds(), resized, Point{0, 0});
    return {};
  }
  if (header->Pixels() > maxPixels) {
    return tooLarge(width, height, maxPixels);
  }
  std::vector<unsigned char>& yuv = impl_->yuv;
  yuv.resize(tjBufSizeYUV2(width, 1, height, subsampling));
  if (tjDecompressToYUV2(handle, data, size, yuv.data(), width, 1, height, kDecodeFlags) != 0) {
    return damaged(tjMessage(handle));
  }
  // The factor and size that Resize would use.
  int64_t ratio = newWidth >= 1 ? width / newWidth : 0;
  if (ratio < 1) {
    ratio = 1;
  }
  // Output pixel i comes from source pixel i * ratio / scale.
  const auto at = [ratio, scale](int i) { return static_cast<size_t>(i * ratio / scale); };
  const int outWidth = std::min(static_cast<int>(width / ratio) * scale, std::max(keepWidth, 0));
  const int outHeight = std::min(static_cast<int>(height / ratio) * scale, std::max(keepHeight, 0));
  out.Reshape(Rect{0, 0, outWidth, outHeight});

  // TurboJPEG pads the luma plane to whole chroma samples (an even width
  // and height for 4:2:0).
  const uint8_t* yPlane = yuv.data();
  const auto yStride = static_cast<size_t>(tjPlaneWidth(0, width, subsampling));
  const auto yRows = static_cast<size_t>(tjPlaneHeight(0, height, subsampling));
  if (colorspace == TJCS_GRAY) {
    for (int j = 0; j < outHeight; ++j) {
      const uint8_t* row = yPlane + at(j) * yStride;
      uint8_t* o = out.At(0, j);
      for (int i = 0; i < outWidth; ++i, o += 4) {
        o[0] = o[1] = o[2] = row[at(i)];
        o[3] = 255;
      }
    }
    return {};
  }
  const int cw = tjPlaneWidth(1, width, subsampling);
  const int ch = tjPlaneHeight(1, height, subsampling);
  const uint8_t* cbPlane = yPlane + yStride * yRows;
  const uint8_t* crPlane = cbPlane + static_cast<size_t>(cw) * static_cast<size_t>(ch);
  const YccTables& ycc = yccTables();
  for (int j = 0; j < outHeight; ++j) {
    const auto y = static_cast<int>(at(j));
    uint8_t* o = out.At(0, j);
    for (int i = 0; i < outWidth; ++i, o += 4) {
      const auto x = static_cast<int>(at(i));
      const int luma = yPlane[static_cast<size_t>(y) * yStride + static_cast<size_t>(x)];
      int cb = 0;
      int cr = 0;
      if (subsampling == TJSAMP_444) {
        cb = cbPlane[static_cast<size_t>(y) * static_cast<size_t>(cw) + static_cast<size_t>(x)];
        cr = crPlane[static_cast<size_t>(y) * static_cast<size_t>(cw) + static_cast<size_t>(x)];
      } else {
        cb = fancy420(cbPlane, cw, cw, ch, x, y);
        cr = fancy420(crPlane, cw, cw, ch, x, y);
      }
      ycc.Convert(luma, cb, cr, o);
    }
  }
  return {};
}

base::Result<Picture, DecodeError> DecodeJpeg(std::string_view bytes, uint64_t maxPixels) {
  JpegDecoder decoder;
  Picture picture;
  auto status = decoder.Decode(bytes, picture, maxPixels);
  if (!status.ok()) {
    return std::move(status.error());
  }
  return picture;
}

base::Result<Picture, DecodeError> DecodeJpeg(base::Reader& in, uint64_t maxPixels) {
  JpegDecoder decoder;
  Picture picture;
  auto status = decoder.Decode(in, picture, maxPixels);
  if (!status.ok()) {
    return std::move(status.error());
  }
  return picture;
}

base::Result<std::string> EncodeJpeg(const Picture& picture, const EncodeOptions& options) {
  if (picture.Width() == 0 || picture.Height() == 0) {
    return base::Error{"cannot encode an empty picture"};
  }
  TjHandle handle{tjInitCompress()};
  if (!handle) {
    return base::Error{"cannot start the JPEG encoder"};
  }
  unsigned char* out = nullptr;
  unsigned long size = 0;
  const int subsampling =
      options.subsampling == EncodeOptions::Subsampling::k444 ? TJSAMP_444 : TJSAMP_420;
  const int flags = options.progressive ? TJFLAG_PROGRESSIVE : 0;
  const int rc = tjCompress2(handle.get(), picture.Data(), picture.Width(),
                             static_cast<int>(picture.Stride()), picture.Height(), TJPF_RGBA, &out,
                             &size, subsampling, std::clamp(options.quality, 1, 100), flags);
  TjBuffer owned(out);
  if (rc != 0) {
    return base::Error{tjMessage(handle.get())};
  }
  return std::string(reinterpret_cast<const char*>(owned.get()), size);
}

}  // namespace mosaic
