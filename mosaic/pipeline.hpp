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
#include "mosaic/nearest_index.hpp"
#include "mosaic/picture.hpp"
#include "mosaic/tile_cache.hpp"

namespace mosaic {

// A request's tiles: the tile set of its size, its own copy of the set's
// colour index (tiles are taken from it), the pixels the cache holds for the
// set, and the tiles the workers decoded beside them. The four quadrant
// workers of a request share it.
class SharedTiles {
 public:
  // `room`: bytes of decoded tiles the workers may set aside for the cache.
  SharedTiles(std::shared_ptr<const SizeTiles> tiles, std::shared_ptr<const TilePixels> pixels,
              uint64_t room);
  // Takes the nearest remaining tile for each target, in order, under the
  // lock, each as one step of Nearest: ids[i] is the tile's id in the set,
  // or -1 once none remain.
  void Take(const Color* targets, size_t count, int64_t* ids);
  // The tiles of the set (all there were before any was taken).
  size_t Size() const { return tiles_->Count(); }
  const SizeTiles& Tiles() const { return *tiles_; }
  // The cached pixels of a tile, or a view with null data.
  PixelsView Cached(uint32_t id) const { return pixels_->Find(id); }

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
  std::mutex mu_;  // guards index_, room_ and fresh_
  NearestIndex index_;
  uint64_t room_;
  std::vector<FreshTiles> fresh_;
  std::atomic<uint64_t> placed_{0};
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

// Starts the worker of one quadrant (x1, y1)-(x2, y2) and returns at once;
// the hand-over will carry the quadrant's canvas. The picture and the tiles
// must outlive the task.
std::shared_ptr<Handover<Picture>> cut(const Picture& picture, SharedTiles& tiles, int64_t tileSize,
                                       const Rect& quadrant, TaskGroup& tasks, uint64_t maxPixels);

// Starts the combining task for the picture's bounds and the four quadrant
// hand-overs, in quadrant order; the returned hand-over will carry the mosaic
// as Base64 JPEG.
std::shared_ptr<Handover<std::string>> combine(
    const Rect& bounds, const std::array<std::shared_ptr<Handover<Picture>>, 4>& quadrantCanvases,
    TaskGroup& tasks);

}  // namespace mosaic
