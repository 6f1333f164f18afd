#pragma once
// Colour distance, nearest-tile choice and resizing by point sampling: the
// small operations that the quadrant workers of a mosaic use.
#include <cmath>
#include <cstdint>
#include <string>

#include "mosaic/picture.hpp"
#include "mosaic/tile_db.hpp"

namespace mosaic {

// The square of distance(), computed in exactly the same way, so that
// comparing squares picks the same tiles as comparing distances.
inline double squaredDistance(const Color& p1, const Color& p2) {
  const double dR = p2.r - p1.r;
  const double dG = p2.g - p1.g;
  const double dB = p2.b - p1.b;
  return (dR * dR + dG * dG) + dB * dB;
}

// The Euclidean distance of two colours on the 16-bit scale, with no weights.
inline double distance(const Color& p1, const Color& p2) {
  return std::sqrt(squaredDistance(p1, p2));
}

// Returns the key of a tile of `db` whose colour is at the smallest distance
// from `target` (any one of equally near tiles) and removes it from `db`; the
// empty text when `db` is empty. Each tile is handed out at most once. When
// several threads share one database, the caller holds its lock for the whole
// call.
std::string Nearest(const Color& target, TileDB& db);

// Shrinks a picture by the whole factor ratio = width / newWidth (truncated),
// the same on both axes: result pixel (i, j) is source pixel (i * ratio,
// j * ratio), with no filtering; the result is (width / ratio) x (height /
// ratio), at the origin. A newWidth below 1 or wider than the picture has no
// such factor; the picture then comes back unchanged (factor 1).
Picture Resize(const Picture& in, int64_t newWidth);

// Resize sampled `scale` times finer: the same part of the tile that
// Resize(in, newWidth) shows, at scale times its size, pixel (i, j) taken
// from (i * ratio / scale, j * ratio / scale). What an output scale draws of
// a tile, so that a block shows the tile its matching saw; scale 1 is Resize.
Picture ResizeScaled(const Picture& in, int64_t newWidth, int scale);

}  // namespace mosaic
