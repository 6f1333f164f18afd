#pragma once
// The page for an upload the mosaic was not made from because of what the
// form asked (a tile size larger than the picture, a job beyond the
// processor-time bound): what was wrong, what to change, and a link back to
// the form with the options kept and the tile size that would work.
#include <cstdint>
#include <string>

#include "mosaic/look.hpp"
#include "mosaic/mosaic.hpp"
#include "mosaic/summary.hpp"

namespace tessel {

struct RefusalPage {
  int status = 400;
  std::string html;
};

// The form's address with these options filled in: "/?tile_size=20&scale=2".
// Options at their defaults are left out.
std::string FormLink(int64_t tileSize, const mosaic::MosaicLook& look);

// The page for a refusal that says what to change (kBadTileSize of a tile
// size larger than the picture, kTooCostly); false for any other error,
// which the programs answer in plain text.
bool HasRefusalPage(const mosaic::MosaicError& error);
RefusalPage MakeRefusalPage(const mosaic::MosaicError& error, const mosaic::MosaicLook& look);

// What a result page says when blocks stayed black for want of tiles: how
// wide the tiles are beside what the look needs, and what would work, with
// links back to the form that keep the other options.
struct TileAdvice {
  bool noneWideEnough = false;  // tiles were loaded, none scale x tile size wide
  int64_t neededWidth = 0;      // scale x tile size
  int widestTile = 0;
  int64_t workingTileSize = 0;  // at the same scale (0: none)
  int workingScale = 0;         // a smaller scale at the same tile size (0: none)
  std::string retry;            // the form at workingTileSize, or the filling tile size
  std::string retryScale;       // the form at workingScale
};
TileAdvice AdviseTiles(const mosaic::MosaicSummary& summary, int64_t tileSize,
                       const mosaic::MosaicLook& look);

}  // namespace tessel
