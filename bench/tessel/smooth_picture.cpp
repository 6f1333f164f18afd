// Writes a smooth photo-like JPEG (gentle gradients and waves, as a sky or a
// wall) of the given size: large in pixels, small on the wire, the kind of
// upload that costs a mosaic server most memory for the bytes sent.
//   bench_smooth_picture OUT WIDTH HEIGHT
#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>

#include "mosaic/jpeg.hpp"
#include "mosaic/picture.hpp"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: bench_smooth_picture OUT WIDTH HEIGHT\n");
    return 2;
  }
  const int width = std::stoi(argv[2]);
  const int height = std::stoi(argv[3]);
  mosaic::Picture picture(mosaic::Rect{0, 0, width, height});
  for (int y = 0; y < height; ++y) {
    uint8_t* p = picture.At(0, y);
    for (int x = 0; x < width; ++x, p += 4) {
      const double wave = 20 * std::sin(x / 173.0) * std::cos(y / 131.0);
      p[0] = static_cast<uint8_t>(40 + 150.0 * x / width + wave);
      p[1] = static_cast<uint8_t>(60 + 120.0 * y / height - wave);
      p[2] = static_cast<uint8_t>(180 - 100.0 * (x + y) / (width + height) + wave / 2);
      p[3] = 255;
    }
  }
  auto jpeg = mosaic::EncodeJpeg(picture, {.quality = 85});
  if (!jpeg.ok()) {
    std::fprintf(stderr, "%s\n", jpeg.error().message.c_str());
    return 1;
  }
  std::ofstream(argv[1], std::ios::binary) << *jpeg;
  std::printf("%s: %dx%d, %zu bytes\n", argv[1], width, height, jpeg->size());
  return 0;
}
