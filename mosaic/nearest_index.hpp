#pragma once
// The colours of a tile database arranged for a fast exact nearest search:
// a uniform grid over the colour cube whose cells keep their colours packed
// in single precision. A search visits cells ring by ring around the target,
// scans each cell that could hold a nearer colour with SIMD, and compares the
// few colours that single precision cannot tell apart exactly, in double
// precision as distance() does. Removal keeps every cell packed and its
// bounding box tight, so searches stay short however many tiles are taken.
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "mosaic/tile_db.hpp"

namespace mosaic {

class NearestIndex {
 public:
  NearestIndex() = default;
  // Adds a colour and returns its id: ids count up from 0 in the order of
  // the adds, so a caller keeps its own entries in an array by id. All adds
  // come before the first search.
  uint32_t Add(const Color& color);

  // Builds the grid now rather than at the first search (a copy of a built
  // index searches at once).
  void Prepare();

  // The id of an entry at the smallest distance from `target` (any one of
  // equally near entries), or -1 when there is none. With `unique`, also
  // says whether no other entry is exactly as near: then the answer stays
  // the same whatever other entries are removed.
  int64_t Nearest(const Color& target, bool* unique = nullptr);

  void Remove(uint32_t id);
  // From now on a removal leaves its cell's box as it was (still holding
  // every colour left, only less tight), saving the refit: for a copy that
  // takes out and puts back the same few entries around every search, and
  // needs no `unique` answers (a loose box may report a tie that is not).
  void KeepBoxesOnRemoval() { looseBoxes_ = true; }
  // Puts back an entry removed since the grid was built (a search for the
  // nearest tile that is not one of a few excluded ones removes them, then
  // restores them). Entries never present, or present, are left alone.
  void Restore(uint32_t id);

  size_t Size() const { return alive_; }
  // Every entry ever added (ids 0 to Count() - 1), removed or not.
  size_t Count() const { return exact_.size(); }
  const Color& ColorOf(uint32_t id) const { return exact_[id]; }
  // Memory the index holds, in bytes.
  uint64_t Bytes() const;

 private:
  struct Box {
    std::array<double, 3> lo{};
    std::array<double, 3> hi{};
  };
  struct Cell {
    uint32_t start = 0;  // first slot in the packed arrays
    uint32_t count = 0;  // entries present, packed from start
    Box box;             // bounding box of the entries present
  };

  void build();
  // Puts the entry in the next free slot of its cell; returns the cell.
  Cell& append(uint32_t id);
  int cellCoord(double value, int axis) const;
  void refit(Cell& cell) const;
  void markOccupied(size_t cell, bool occupied);
  // `tieAt` gets the distance of a colour found exactly as near as the best.
  void scanCell(const Cell& cell, const Color& target, double margin, double& bestSq, int64_t& best,
                double& tieAt);
  int64_t nearestExact(const Color& target) const;

  std::vector<Color> exact_;  // by id
  std::vector<uint8_t> present_;
  size_t alive_ = 0;
  double maxMagnitude_ = 0;
  bool allFinite_ = true;
  bool looseBoxes_ = false;

  // The grid, built at the first search.
  bool built_ = false;
  bool useGrid_ = false;
  int cellsPerAxis_ = 1;
  std::array<double, 3> origin_{};
  std::array<double, 3> cellSize_{};
  std::vector<Cell> cells_;
  std::vector<uint32_t> cellOf_;  // by id
  std::vector<uint32_t> slotOf_;  // by id
  std::vector<uint8_t> gridded_;  // by id: present when the grid was built
  // Which cells hold colours: bit y of columns_[x] when column (x, y) has
  // any, bit z of cellsIn_[x * g + y] when cell (x, y, z) has.
  std::vector<uint32_t> columns_;
  std::vector<uint32_t> cellsIn_;
  // Packed slots, each cell's run padded to whole vectors with far-away
  // colours that never win.
  std::vector<float> r_;
  std::vector<float> g_;
  std::vector<float> b_;
  std::vector<uint32_t> ids_;
  std::vector<float> scratch_;
};

}  // namespace mosaic
