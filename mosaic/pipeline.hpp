#pragma once
// The building blocks of MakeMosaic: the quadrant table, the per-request tile
// copy with its lock, the quadrant workers (cut) and the combining task
// (combine). Exposed for tests; programs call MakeMosaic.
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "mosaic/handover.hpp"
#include "mosaic/look.hpp"
#include "mosaic/nearest_index.hpp"
#include "mosaic/picture.hpp"
#include "mosaic/tile_cache.hpp"

namespace mosaic {

// A request's tiles: the tile set of its size, the pixels the cache holds
// for it, the record of the tiles taken so far (under a lock) and the tiles
// the workers decoded beside the cached ones. The four quadrant workers of a
// request share it; each takes tiles through a TileTaker of its own.
class SharedTiles {
 public:
  // `room`: bytes of decoded tiles the workers may set aside for the cache.
  SharedTiles(std::shared_ptr<const SizeTiles> tiles, std::shared_ptr<const TilePixels> pixels,
              uint64_t room);
  // The tiles of the set (all there were before any was taken).
  size_t Size() const { return tiles_->Count(); }
  const SizeTiles& Tiles() const { return *tiles_; }
  // The index the workers search: the tile set's, or one in another colour
  // space (UseIndex), with the same ids.
  const NearestIndex& SearchIndex() const {
    return searchIndex_ != nullptr ? *searchIndex_ : tiles_->Index();
  }
  // Must outlive the workers.
  void UseIndex(const NearestIndex* index) { searchIndex_ = index; }
  // The cached pixels of a tile, or a view with null data.
  PixelsView Cached(uint32_t id) const { return pixels_->Find(id); }

  // Under the lock: `newer` gets the tiles taken since the first `seen`;
  // then `guess`, the nearest tile once those first `seen` were taken, is
  // taken too (and appended to `newer`) when it is still the nearest now:
  // nothing was taken since, or it is the only one that near and was not
  // taken since. False when the search must be done again.
  bool Commit(uint32_t guess, bool unique, size_t seen, std::vector<uint32_t>& newer);

  // The ids taken so far, in the order they were taken.
  std::vector<uint32_t> Taken();

  // Bytes of room for decoded tiles, up to `bytes`, taken from what is left.
  uint64_t TakeRoom(uint64_t bytes);
  // A worker's decoded tiles, for the cache to keep once the mosaic is done.
  void AddFresh(FreshTiles fresh);
  std::vector<FreshTiles>& Fresh() { return fresh_; }

  // Counts one block that a tile was placed in.
  void CountPlaced() { placed_.fetch_add(1, std::memory_order_relaxed); }
  uint64_t Placed() const { return placed_.load(std::memory_order_relaxed); }

 private:
  const std::shared_ptr<const SizeTiles> tiles_;
  const std::shared_ptr<const TilePixels> pixels_;
  const NearestIndex* searchIndex_ = nullptr;
  std::mutex mu_;                // guards taken_, room_ and fresh_
  std::vector<uint32_t> taken_;  // ids in the order they were taken
  uint64_t room_;
  std::vector<FreshTiles> fresh_;
  std::atomic<uint64_t> placed_{0};
};

// Takes the nearest remaining tile for one worker, as one step of Nearest
// over everything the workers took before: it searches a copy of the index
// of its own, without the lock, and commits the answer under the lock when
// it still holds; otherwise it catches up and searches again. So the four
// workers search at the same time, and the tiles taken are those that the
// same order of takes under one shared index would give.
class TileTaker {
 public:
  explicit TileTaker(SharedTiles& tiles) : tiles_(tiles), index_(tiles.SearchIndex()) {}
  // The id of the tile taken, or -1 when none remain.
  int64_t Take(const Color& target);

 private:
  SharedTiles& tiles_;
  NearestIndex index_;  // the set less the first seen_ tiles taken
  size_t seen_ = 0;
  std::vector<uint32_t> newer_;
};

// Threads started for one request; joined when the group goes away.
class TaskGroup {
 public:
  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup() { JoinAll(); }
  // Throws std::system_error when no thread can be started.
  void Start(std::function<void()> task) { threads_.emplace_back(std::move(task)); }
  void JoinAll();

 private:
  std::vector<std::thread> threads_;
};

// The four quadrants of a picture with bounds at the origin, in order top
// left, top right, bottom left, bottom right; halves truncate, so the right
// and bottom quadrants get an odd size's extra column or row.
std::array<Rect, 4> quadrants(const Rect& bounds);

// Whether the mosaic is no longer wanted (its client has gone): asked by
// the workers at each row of blocks and by the combining task, which then
// stop. Null or empty: always wanted. Must outlive the tasks.
using Abandoned = std::function<bool()>;

// Starts the worker of one quadrant (x1, y1)-(x2, y2) and returns at once;
// the hand-over will carry the quadrant's canvas. The picture and the tiles
// must outlive the task.
std::shared_ptr<Handover<Picture>> cut(const Picture& picture, SharedTiles& tiles, int64_t tileSize,
                                       const Rect& quadrant, TaskGroup& tasks, uint64_t maxPixels,
                                       const Abandoned* abandoned = nullptr);

// What the worker of a mosaic with a look of its own needs besides its
// quadrant: blocks of `blockSize` in the picture, each drawn at the look's
// scale from tiles of `tiles` (a set of tiles scale x blockSize wide);
// `repeats` is null unless tiles may repeat.
struct StyledCut {
  const Picture* picture = nullptr;
  SharedTiles* tiles = nullptr;
  RepeatGrid* repeats = nullptr;
  int64_t blockSize = 0;
  MosaicLook look;
  uint64_t maxPixels = 0;
  const Abandoned* abandoned = nullptr;
};

// Starts the worker of one quadrant of a mosaic with a look (quadrant
// `index` of the table); its canvas covers the quadrant scaled by the look's
// scale. Blocks take tiles in the quadrant's block order, as cut's do.
std::shared_ptr<Handover<Picture>> cutStyled(const StyledCut& job, size_t index,
                                             const Rect& quadrant, TaskGroup& tasks);

// How the combining task hands over the mosaic.
enum class MosaicText {
  kBase64,  // Base64 of the JPEG
  kJpeg,    // the JPEG's own bytes
};

// Starts the combining task for the picture's bounds and the four quadrant
// hand-overs, in quadrant order; the returned hand-over will carry the mosaic
// as Base64 JPEG (or the JPEG itself). With a scale the canvases cover the
// quadrants scaled, and so does the mosaic.
std::shared_ptr<Handover<std::string>> combine(
    const Rect& bounds, const std::array<std::shared_ptr<Handover<Picture>>, 4>& quadrantCanvases,
    TaskGroup& tasks, MosaicText text = MosaicText::kBase64, int scale = 1,
    const Abandoned* abandoned = nullptr);

}  // namespace mosaic
