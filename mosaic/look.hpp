#pragma once
// How a mosaic looks beyond the plain one: the output drawn at a multiple of
// the picture's size, tiles used again at a distance, blocks matched by their
// average colour, and the block's colour laid over its tile. The default
// look is the plain mosaic, made exactly as before.
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "mosaic/nearest_index.hpp"
#include "mosaic/picture.hpp"
#include "mosaic/tile_db.hpp"

namespace mosaic {

enum class Matching {
  kTopLeft,  // the colour of the block's top-left pixel
  kAverage,  // the average colour of the block's pixels
  kLab,      // that average and the tiles' colours compared in CIELAB (perceptual distance)
};

struct MosaicLook {
  static constexpr int kMaxScale = 4;
  static constexpr int64_t kMaxRepeatDistance = 25;

  // The output is `scale` times the picture's size on each axis; each
  // block's tile is drawn at scale x tile size from the tile's own pixels, so
  // only tiles at least that wide take part.
  int scale = 1;
  // Unset: each tile is placed at most once. Set: tiles may be placed again,
  // but never within this many blocks (on either axis) of the same tile.
  std::optional<int64_t> repeatDistance;
  Matching matching = Matching::kTopLeft;
  // Percent of the block's average colour laid over its tile (0 to 100).
  int blendPercent = 0;

  bool Plain() const {
    return scale == 1 && !repeatDistance && matching == Matching::kTopLeft && blendPercent == 0;
  }
};

// A text saying what is wrong with the look, or nullopt when it is valid.
std::optional<std::string> LookProblem(const MosaicLook& look);

// The average colour of the picture's pixels within `block` (clipped to the
// picture), on the 16-bit scale; black for an empty block.
Color BlockAverage(const Picture& picture, const Rect& block);

// A colour on the 16-bit sRGB scale in CIELAB (D65), each coordinate times
// 256 so that distances keep the magnitudes of the 16-bit scale: L* 0 to
// 25600, a* and b* about -32768 to 32768. Euclidean distance is then CIE76
// colour difference (times 256).
Color ToLab(const Color& rgb);

// The colour index of `rgb` with every colour in CIELAB (ToLab), ids kept.
NearestIndex LabIndex(const NearestIndex& rgb);

// Lays `percent` of `color` (8-bit red, green, blue) over the canvas's pixels
// within `r` and makes them opaque: each channel becomes
// (pixel x (100 - percent) + color x percent) / 100, rounded.
void Blend(Picture& canvas, const Rect& r, const std::array<uint8_t, 3>& color, int percent);

// The tiles placed so far over the four quadrant grids of a mosaic whose
// tiles may repeat, to find the tiles placed within the repeat distance of a
// block. Blocks near another quadrant are read and placed under one lock
// (BorderLock); every other block is only ever near blocks of its own
// quadrant, which only its own worker places.
class RepeatGrid {
 public:
  RepeatGrid(const std::array<Rect, 4>& quadrants, int64_t blockSize, int64_t distance);

  // A block's place in its quadrant's grid.
  struct Cell {
    uint64_t col = 0;
    uint64_t row = 0;
  };

  // Whether a block of another quadrant lies within the distance.
  bool NearOtherQuadrants(size_t quadrant, Point block) const;
  // Appends the tiles placed within the distance of the block in the
  // quadrants other than its own.
  void PlacedNearInOthers(size_t quadrant, Point block, std::vector<uint32_t>& out) const;
  void Place(size_t quadrant, Point block, uint32_t id);

  // The distance in blocks; within one quadrant, blocks are near when their
  // columns and rows differ by no more than this.
  int64_t Distance() const { return distance_; }
  Cell CellOf(size_t quadrant, Point block) const;
  uint64_t Cols(size_t quadrant) const { return grids_[quadrant].cols; }
  // The tile placed at a cell of a quadrant, -1 for none (yet).
  int32_t At(size_t quadrant, uint64_t col, uint64_t row) const {
    const Grid& g = grids_[quadrant];
    return g.ids[row * g.cols + col].load(std::memory_order_relaxed);
  }
  uint64_t Rows(size_t quadrant) const { return grids_[quadrant].rows; }
  std::mutex& BorderLock() { return border_; }

  // Bytes the grid holds for a picture with these quadrants.
  static uint64_t BytesFor(const std::array<Rect, 4>& quadrants, int64_t blockSize);

 private:
  struct Grid {
    Rect quadrant;
    uint64_t cols = 0;
    uint64_t rows = 0;
    std::unique_ptr<std::atomic<int32_t>[]> ids;  // -1: nothing placed yet
  };
  struct Span {
    uint64_t begin = 0;
    uint64_t end = 0;  // exclusive
    bool Empty() const { return begin >= end; }
  };
  // The block indices of a grid whose corners lie within the distance of
  // `at` along one axis.
  Span near(int at, int origin, uint64_t count) const;

  std::array<Grid, 4> grids_;
  int64_t blockSize_;
  int64_t distance_;
  int64_t reach_;  // the distance in pixels, saturated
  std::mutex border_;
};

// The nearest tile that is not placed within the repeat distance, for the
// blocks of one quadrant taken in their order (row by row). The tiles placed
// near the block in its own quadrant stay out of a copy of the index as a
// window that slides along the row: each block adds one column and one cell
// and drops one column, so a block costs work in proportion to the
// distance, not to its square. Tiles of other quadrants near the block are
// taken out for its search only, and put back after.
class RepeatChooser {
 public:
  RepeatChooser(const NearestIndex& index, RepeatGrid& grid, size_t quadrant)
      : index_(index), grid_(grid), quadrant_(quadrant), inWindow_(index.Size(), 0) {
    // The same tiles go out and come back block after block.
    index_.KeepBoxesOnRemoval();
  }
  // The id of the tile placed at the block, or -1 when every tile is excluded.
  int64_t Take(const Color& target, Point block);

 private:
  int64_t search(const Color& target, Point block);
  // Brings the window to the cell: slides one column along the row, or
  // builds it anew anywhere else.
  void moveTo(RepeatGrid::Cell cell);
  // Counts (or uncounts) the tiles placed in columns [col0, col1] and rows
  // [row0, row1] of the quadrant's grid, clipped to it.
  void countPlaced(int64_t col0, int64_t col1, int64_t row0, int64_t row1, bool in);
  void exclude(uint32_t id);
  void include(uint32_t id);

  NearestIndex index_;
  RepeatGrid& grid_;
  size_t quadrant_;
  std::vector<uint16_t> inWindow_;  // by id: how often it is excluded now
  std::optional<RepeatGrid::Cell> at_;
  std::vector<uint32_t> excluded_;
};

}  // namespace mosaic
