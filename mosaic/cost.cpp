#include "mosaic/cost.hpp"

#include <algorithm>
#include <cmath>

#include "mosaic/picture.hpp"
#include "mosaic/summary.hpp"

namespace mosaic {
namespace {

// Nanoseconds of one core, measured on a 15-core machine (bench/mosaic,
// 34,000 tiles of 100 pixels), rounded up.
constexpr double kPerPicturePixel = 20;   // decoding, sampling, encoding the original
constexpr double kPerOutputPixel = 20;    // drawing the mosaic and encoding it
constexpr double kPerTileDecoded = 25e3;  // a placed tile read and decoded once
constexpr double kPerSearch = 4e3;        // a nearest tile taken out of the set
constexpr double kPerBlackBlock = 30;     // a block left black once the tiles ran out
// With repeats, a search costs a base and grows with the tiles the repeat
// distance keeps out of it: a window edge a block, and more cells to visit.
constexpr double kPerRepeatSearch = 800;
constexpr double kPerRepeatDistance = 80;
constexpr double kPerRepeatDistanceSquared = 6;

double saturatedProduct(double a, double b) {
  return std::min(a * b, 1e30);
}

}  // namespace

std::chrono::microseconds EstimatedCpu(const JobShape& job) {
  const double pixels = static_cast<double>(job.width) * static_cast<double>(job.height);
  const double scale = job.look.scale;
  const Rect bounds{0, 0, static_cast<int>(std::min<uint64_t>(job.width, INT32_MAX)),
                    static_cast<int>(std::min<uint64_t>(job.height, INT32_MAX))};
  const auto blocks = static_cast<double>(BlockCount(bounds, std::max<int64_t>(job.tileSize, 1)));
  const auto tiles = static_cast<double>(job.tiles);
  double ns = pixels * kPerPicturePixel + saturatedProduct(pixels * scale * scale, kPerOutputPixel);
  if (job.look.repeatDistance) {
    const auto d = static_cast<double>(*job.look.repeatDistance);
    const double search =
        kPerRepeatSearch + kPerRepeatDistance * d + kPerRepeatDistanceSquared * d * d;
    ns += blocks * search + std::min(blocks, tiles) * kPerTileDecoded;
  } else {
    const double matched = std::min(blocks, tiles);
    ns += matched * (kPerSearch + kPerTileDecoded) + (blocks - matched) * kPerBlackBlock;
  }
  const double us = std::ceil(ns / 1e3);
  return std::chrono::microseconds(static_cast<int64_t>(std::min(us, 1e15)));
}

int64_t SmallestAffordableTileSize(JobShape job, std::chrono::microseconds bound) {
  // The cost only falls as the tile size grows: halve the range between a
  // size too costly and one within the bound.
  const int64_t largest = static_cast<int64_t>(std::max(job.width, job.height));
  job.tileSize = largest;
  if (largest < 1 || EstimatedCpu(job) > bound) {
    return 0;
  }
  int64_t tooCostly = 0;
  int64_t fits = largest;
  while (fits - tooCostly > 1) {
    job.tileSize = tooCostly + (fits - tooCostly) / 2;
    (EstimatedCpu(job) > bound ? tooCostly : fits) = job.tileSize;
  }
  return fits;
}

std::chrono::milliseconds MaxJobCpu() {
  return base::Time("TESSEL_MAX_JOB_SECONDS");
}

}  // namespace mosaic
