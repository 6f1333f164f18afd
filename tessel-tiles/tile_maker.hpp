#pragma once
// Pictures for a tile set: generated tiles of varied colours, and square tiles
// cut out of a user's photos.
#include <cstdint>

#include "mosaic/picture.hpp"

namespace tiles {

// Tile number `index` of a set: a textured square whose average colours, over
// the set (or any prefix of it), cover the colour cube evenly. The same
// arguments give the same picture.
mosaic::Picture GenerateTile(uint64_t index, int size, uint64_t seed);

// The largest centred square of the photo, downscaled to size x size by
// averaging the source pixels that fall in each target pixel. The photo must
// be at least `size` pixels in both directions.
mosaic::Picture CutSquare(const mosaic::Picture& photo, int size);

}  // namespace tiles
