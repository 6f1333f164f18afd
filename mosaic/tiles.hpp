#pragma once
// The process-wide tile database TILESDB: filled once by the loading task
// TilesDB from the "tiles" directory, copied by each mosaic request with
// CloneTilesDB. One reader-writer lock keeps every insertion apart from every
// whole copy, so a copy holds exactly the tiles stored before it began.
#include <cstdint>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>

#include "mosaic/picture.hpp"
#include "mosaic/tile_db.hpp"

namespace mosaic {

// How far loading has come: the tiles stored so far, and whether the loading
// task is still at work (from its start until its last line).
struct TilesDBStatus {
  size_t tiles = 0;
  bool loading = false;
};

// Which state of the database a reader saw. `map` changes when the map is
// created anew or dropped, or when an entry is replaced: then a key may stand
// for another picture. `entries` changes with every change, stored tiles
// included. Both only grow, over the life of the process.
struct TileDBGeneration {
  uint64_t map = 0;
  uint64_t entries = 0;
  bool operator==(const TileDBGeneration&) const = default;
};

// TILESDB holds no map until one is created; readers take that as empty.
class SharedTileDB {
 public:
  // Publishes a new empty map, replacing whatever was there.
  void Create();
  // Stores one tile. When no map exists yet one is created first, so that a
  // loading task started without one loses nothing.
  void Insert(std::string key, const Tile& tile);
  // A copy of every entry stored at the time of the call (empty without a map).
  TileDB Clone() const;
  // Calls fn with the map (an empty one without a map) and its generation,
  // under the shared lock: no tile is stored meanwhile.
  void Read(const std::function<void(const TileDB&, TileDBGeneration)>& fn) const;
  TileDBGeneration Generation() const;
  // Drops the map (back to the state before start-up); for tests.
  void Reset();
  bool Exists() const;
  // Marked by the loading task (and by StartTilesDB before the task runs).
  void SetLoading(bool loading);
  TilesDBStatus Status() const;

 private:
  // Marks a change of the map itself, or of its entries only.
  void changed(bool wholeMap);

  mutable std::shared_mutex mu_;  // guards the members below: exclusive to change, shared to read
  std::optional<TileDB> db_;
  bool loading_ = false;
  TileDBGeneration generation_;
};

extern SharedTileDB TILESDB;

// Who makes the empty map at start-up: the loading task itself (tessel-mvc),
// or the program before it starts the task (tessel-inject: call
// CreateTilesDB, then start TilesDB(LoadMode::kFillExisting)).
enum class LoadMode { kCreateMap, kFillExisting };

// Publishes a new empty map as TILESDB.
void CreateTilesDB();

// The loading task: prints "Start populating tiles db ...", builds TILESDB
// from the directory "tiles" (relative to the working directory; keys are
// "tiles/" and the entry's name), prints a line for each entry that cannot be
// opened or decoded, and ends with "Finished populating tiles db.".
void TilesDB();
void TilesDB(LoadMode mode);
// The same for another directory; keys are `dir` + "/" + name.
void LoadTiles(const std::string& dir, LoadMode mode);

// Starts TilesDB(mode) on a thread of its own and returns it; the program may
// keep it (join at exit) or detach it. Nobody needs to wait for it.
std::thread StartTilesDB(LoadMode mode = LoadMode::kCreateMap);

// A new tile database with every entry of TILESDB at the time of the call.
TileDB CloneTilesDB();

// TILESDB's size and whether it is still being loaded, for pages that say so.
TilesDBStatus TilesStatus();

// The average colour of a picture on the 16-bit scale, at full double
// precision: the sums of the channels of every pixel divided by
// right * bottom of its bounds (the pixel count for decoded pictures, which
// start at the origin).
Color averageColor(const Picture& picture);

}  // namespace mosaic
