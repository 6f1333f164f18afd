#pragma once
// What a mosaic made of its picture, for the result page: how many tile
// blocks the picture had, how many got a tile, and, when the tiles ran out,
// the smallest tile size whose blocks the same tiles would all fill.
#include <cstdint>
#include <vector>

#include "mosaic/picture.hpp"

namespace mosaic {

struct MosaicSummary {
  uint64_t blocks = 0;        // tile blocks of the picture, over its four quadrants
  uint64_t filled = 0;        // blocks a tile was placed in
  uint64_t tiles = 0;         // tiles of the request's copy (those as wide as the tile size)
  uint64_t tilesLoaded = 0;   // tiles loaded when it was copied, of every width (at least `tiles`)
  bool tilesLoading = false;  // the tile database was still being loaded when it was copied
  // When there were more blocks than tiles: the smallest tile size with no
  // more blocks than tiles as wide as it, or 0 when no tile size has that.
  int64_t fillingTileSize = 0;
  bool repeats = false;  // tiles could be placed more than once
  int widestTile = 0;    // the width of the widest tile loaded, of every width

  // More blocks than tiles; with repeats, no tile at all for the blocks.
  bool TilesRanOut() const { return repeats ? blocks > 0 && tiles == 0 : blocks > tiles; }
};

// The number of tile blocks MakeMosaic visits for a picture with these bounds
// (at the origin): each quadrant has its own grid, cut off at its edges.
uint64_t BlockCount(const Rect& bounds, int64_t tileSize);
// The tile blocks of one quadrant (its grid starts at its own corner).
uint64_t BlocksIn(const Rect& quadrant, int64_t tileSize);

// The smallest tile size whose blocks the tiles of these widths fill
// completely (a tile takes part only when it is at least as wide as the tile
// size), or 0 when none does.
int64_t SmallestFillingTileSize(const Rect& bounds, std::vector<int> tileWidths);

}  // namespace mosaic
