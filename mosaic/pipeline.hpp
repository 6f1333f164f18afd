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
#include "mosaic/picture.hpp"
#include "mosaic/tile_db.hpp"

namespace mosaic {

// The per-request copy of the tile database and the lock that guards it; the
// four quadrant workers of a request share it.
class SharedTiles {
 public:
  explicit SharedTiles(TileDB db);
  // Nearest under the lock: the whole search and removal is one step.
  std::string Nearest(const Color& target);
  size_t Size();
  // Counts one block that a tile was placed in.
  void CountPlaced() { placed_.fetch_add(1, std::memory_order_relaxed); }
  uint64_t Placed() const { return placed_.load(std::memory_order_relaxed); }

 private:
  std::mutex mu_;  // guards db_
  TileDB db_;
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
