#include "tile_maker.hpp"

#include <algorithm>
#include <cmath>
#include <random>

namespace tiles {
namespace {

uint8_t clampByte(double v) {
  return static_cast<uint8_t>(std::clamp(std::lround(v), 0L, 255L));
}

// A point of the additive recurrence with the plastic number: successive
// indices spread evenly over the unit cube, so any prefix of a tile set is
// varied too.
void cubePoint(uint64_t index, double out[3]) {
  constexpr double kG = 1.22074408460575947536;  // plastic number
  const double a[3] = {1 / kG, 1 / (kG * kG), 1 / (kG * kG * kG)};
  for (int i = 0; i < 3; ++i) {
    out[i] = std::fmod(0.5 + a[i] * static_cast<double>(index + 1), 1.0);
  }
}

}  // namespace

mosaic::Picture GenerateTile(uint64_t index, int size, uint64_t seed) {
  double base[3];
  cubePoint(index + seed * 7919, base);
  std::mt19937_64 random(seed * 1000003 + index);
  std::uniform_real_distribution<double> unit(0, 1);
  // A soft gradient in one direction and a disc of a shifted shade, so that
  // tiles look like small pictures rather than flat swatches.
  const double angle = unit(random) * 2 * M_PI;
  const double gx = std::cos(angle);
  const double gy = std::sin(angle);
  const double strength = 20 + 30 * unit(random);
  const double cx = size * (0.25 + 0.5 * unit(random));
  const double cy = size * (0.25 + 0.5 * unit(random));
  const double radius = size * (0.15 + 0.2 * unit(random));
  double shift[3];
  for (double& s : shift) {
    s = (unit(random) - 0.5) * 80;
  }
  mosaic::Picture tile(mosaic::Rect{0, 0, size, size});
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      const double t = ((x - size / 2.0) * gx + (y - size / 2.0) * gy) / size;
      const bool inDisc = std::hypot(x - cx, y - cy) < radius;
      uint8_t* p = tile.At(x, y);
      for (int c = 0; c < 3; ++c) {
        p[c] = clampByte(base[c] * 255 + t * strength + (inDisc ? shift[c] : 0));
      }
      p[3] = 255;
    }
  }
  return tile;
}

mosaic::Picture CutSquare(const mosaic::Picture& photo, int size) {
  const mosaic::Rect& b = photo.Bounds();
  const int side = std::min(photo.Width(), photo.Height());
  const int x0 = b.x0 + (photo.Width() - side) / 2;
  const int y0 = b.y0 + (photo.Height() - side) / 2;
  mosaic::Picture tile(mosaic::Rect{0, 0, size, size});
  // Target pixel (i, j) averages source columns [i * side / size, (i + 1) *
  // side / size) and the same rows: every source pixel of the square counts
  // exactly once.
  auto edge = [side, size](int i) { return static_cast<int>(int64_t{i} * side / size); };
  for (int j = 0; j < size; ++j) {
    const int sy0 = edge(j);
    const int sy1 = edge(j + 1);
    for (int i = 0; i < size; ++i) {
      const int sx0 = edge(i);
      const int sx1 = edge(i + 1);
      uint64_t sum[3] = {0, 0, 0};
      for (int y = sy0; y < sy1; ++y) {
        const uint8_t* p = photo.At(x0 + sx0, y0 + y);
        for (int x = sx0; x < sx1; ++x, p += 4) {
          sum[0] += p[0];
          sum[1] += p[1];
          sum[2] += p[2];
        }
      }
      const uint64_t n = static_cast<uint64_t>(sy1 - sy0) * static_cast<uint64_t>(sx1 - sx0);
      uint8_t* out = tile.At(i, j);
      for (int c = 0; c < 3; ++c) {
        out[c] = static_cast<uint8_t>((sum[c] + n / 2) / n);
      }
      out[3] = 255;
    }
  }
  return tile;
}

}  // namespace tiles
