#include "mosaic/jpeg.hpp"

#include <turbojpeg.h>

#include <algorithm>
#include <cstring>

#include "base/env.hpp"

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
  static const uint64_t bound = base::GetEnvBytes("TESSEL_MAX_PIXELS", kDefaultMaxPixels);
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
};

JpegDecoder::JpegDecoder() : impl_(std::make_unique<Impl>()) {}
JpegDecoder::~JpegDecoder() = default;
JpegDecoder::JpegDecoder(JpegDecoder&&) noexcept = default;
JpegDecoder& JpegDecoder::operator=(JpegDecoder&&) noexcept = default;

base::Result<void, DecodeError> JpegDecoder::Decode(std::string_view bytes, Picture& out,
                                                    uint64_t maxPixels) {
  if (!looksLikeJpeg(bytes)) {
    return DecodeError{DecodeError::Kind::kUnknownFormat, std::string(kUnknownFormatMessage)};
  }
  tjhandle handle = impl_->handle.get();
  if (handle == nullptr) {
    return damaged("cannot start the JPEG decoder");
  }
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  int width = 0;
  int height = 0;
  int subsampling = 0;
  int colorspace = 0;
  if (tjDecompressHeader3(handle, data, static_cast<unsigned long>(bytes.size()), &width, &height,
                          &subsampling, &colorspace) != 0) {
    return damaged(tjMessage(handle));
  }
  if (width <= 0 || height <= 0) {
    return damaged("invalid JPEG file: no picture header");
  }
  const uint64_t pixels = static_cast<uint64_t>(width) * static_cast<uint64_t>(height);
  if (pixels > maxPixels) {
    return DecodeError{DecodeError::Kind::kTooLarge,
                       "image too large: " + std::to_string(width) + "x" + std::to_string(height) +
                           " pixels, more than " + std::to_string(maxPixels)};
  }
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

base::Result<void, DecodeError> JpegDecoder::Decode(base::Reader& in, Picture& out,
                                                    uint64_t maxPixels) {
  // The buffer keeps its size between calls and only grows, so decoding many
  // small files neither allocates nor clears memory for each one.
  std::string& buffer = impl_->input;
  const uint64_t limit = MaxJpegBytes(maxPixels);
  constexpr size_t kChunk = 64 * 1024;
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
  return Decode(std::string_view(buffer.data(), used), out, maxPixels);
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
