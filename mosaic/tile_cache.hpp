#pragma once
// The tile cache: for each tile size, the tiles a mosaic at that size can use
// (with their colour index built) and the placed part of each tile, decoded
// and resized once. A mosaic at a size seen before then only matches, copies
// pixels and encodes. Bounded by a memory budget; the least recently used
// size goes first. Kept in step with the tile database through its
// generation: new tiles make a new tile set (pixels already decoded are kept),
// a new map or a replaced entry drops the pixels.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/settings.hpp"
#include "mosaic/budget.hpp"
#include "mosaic/nearest_index.hpp"
#include "mosaic/picture.hpp"
#include "mosaic/tiles.hpp"

namespace mosaic {

// The tiles a mosaic at one tile size can use, as the database held them at
// one generation: every tile at least that wide, in the database's own order
// (the order a copy of it visits), with the colour index over them built.
// Ids are positions in that order. Immutable; shared by the requests.
class SizeTiles {
 public:
  // Reads the database under its lock, then builds the index. `scale`: the
  // pixels placed from the set are sampled that much finer (an output
  // scale's tiles, tileSize wide for blocks tileSize / scale wide), so a
  // scaled set is kept apart from a plain one of the same width.
  static std::shared_ptr<const SizeTiles> Make(const SharedTileDB& db, int64_t tileSize,
                                               int scale = 1);
  // The cache's key of a set: the tile size itself at scale 1.
  static int64_t CacheKey(int64_t tileSize, int scale);

  int64_t TileSize() const { return tileSize_; }
  int Scale() const { return scale_; }
  int64_t CacheKey() const { return CacheKey(tileSize_, scale_); }
  TileDBGeneration Generation() const { return generation_; }
  size_t Count() const { return keys_.size(); }
  const std::string& Key(uint32_t id) const { return keys_[id]; }
  // Built over every tile; a request searches a copy of its own.
  const NearestIndex& Index() const { return index_; }
  // The width of every tile of the database, narrower ones too.
  const std::vector<int>& Widths() const { return widths_; }
  uint64_t Bytes() const { return bytes_; }

 private:
  int64_t tileSize_ = 0;
  int scale_ = 1;
  TileDBGeneration generation_;
  std::vector<std::string> keys_;  // by id
  NearestIndex index_;
  std::vector<int> widths_;
  uint64_t bytes_ = 0;
};

// The placed part of some tiles of one SizeTiles (what a block shows of
// each: the top-left tile size square of the resized tile), by id.
// Immutable once made; shared by the requests.
class TilePixels {
 public:
  using Bytes = std::vector<uint8_t, UninitialisedAllocator<uint8_t>>;

  TilePixels() = default;

  // The tile's pixels, or a view with null data when the tile is not held.
  PixelsView Find(uint32_t id) const { return id < byId_.size() ? byId_[id] : PixelsView{}; }
  size_t Held() const { return held_; }
  uint64_t MemoryBytes() const;

 private:
  friend class TileCache;
  void set(uint32_t id, const PixelsView& pixels);
  // The same pixels under the ids of another tile set of the same map.
  TilePixels remapped(const SizeTiles& from, const SizeTiles& to) const;

  std::vector<PixelsView> byId_;
  std::vector<std::shared_ptr<const Bytes>> chunks_;  // own the pixels the views show
  size_t held_ = 0;
  uint64_t chunkBytes_ = 0;
};

// Tiles one quadrant worker decoded that the cache did not hold, packed one
// after another, for the cache to keep.
class FreshTiles {
 public:
  // Room for `bytes` of pixels; nothing is kept beyond it.
  void Reserve(uint64_t bytes) { bytes_.reserve(bytes); }
  bool Reserved() const { return bytes_.capacity() > 0; }
  // Copies the tile when it fits; false when it does not.
  bool Add(uint32_t id, const Picture& tile);
  // The pixels of the tile added last (valid while this lives: the room
  // reserved never moves).
  PixelsView Last() const;

 private:
  friend class TileCache;
  struct Placed {
    uint32_t id = 0;
    size_t offset = 0;
    Rect bounds;
  };
  TilePixels::Bytes bytes_;
  std::vector<Placed> placed_;
};

class TileCache {
 public:
  // What a request at one size works from.
  struct Use {
    std::shared_ptr<const SizeTiles> tiles;
    std::shared_ptr<const TilePixels> pixels;  // never null
    // Bytes of fresh tiles the cache could still take at this size.
    uint64_t room = 0;
  };

  // A budget of 0 keeps nothing: every request builds its tile set and
  // decodes its tiles, as without a cache. With `shared`, what the cache
  // holds also counts in that budget (the jobs' memory budget): it grows only
  // into room no job needs and gives its memory back when a job needs it.
  TileCache(const SharedTileDB& db, uint64_t budgetBytes, MemoryBudget* shared = nullptr);
  ~TileCache();
  TileCache(const TileCache&) = delete;
  TileCache& operator=(const TileCache&) = delete;

  // The tile set of the database's current generation for the size, and
  // the pixels held for it; builds the set when the size is new or the
  // database has changed since. A new size is only kept by Keep, once a
  // mosaic has placed tiles from it.
  Use Acquire(int64_t tileSize, int scale = 1);
  // Keeps the tiles a request decoded, as far as the budget allows (other
  // sizes are evicted, least recently used first). A size whose mosaic
  // decoded no tile (a tile size wider than every tile, a set used up
  // before) is not kept.
  void Keep(const Use& used, std::vector<FreshTiles>& fresh);
  // Evicts sizes, least recently used first, until `bytes` are freed or
  // nothing is left.
  void GiveBack(uint64_t bytes);

  // Memory held, in bytes: tile sets, their indexes and the pixels.
  uint64_t Bytes() const;
  uint64_t Budget() const { return budget_; }
  // The sizes held, most recently used first (scaled sets by their
  // SizeTiles::CacheKey, negative).
  std::vector<int64_t> Sizes() const;
  // The memory held for one size (0 when it is not held).
  uint64_t Bytes(int64_t tileSize) const;

 private:
  struct Entry {
    std::shared_ptr<const SizeTiles> tiles;
    std::shared_ptr<const TilePixels> pixels;
    uint64_t lastUse = 0;
    uint64_t Bytes() const { return tiles->Bytes() + pixels->MemoryBytes(); }
  };

  Entry* find(int64_t tileSize);
  const Entry* find(int64_t tileSize) const;
  // Evicts least recently used sizes other than `keepSize` until `bytes`
  // more fit, and holds them in the shared budget; false when they cannot.
  bool makeRoom(uint64_t bytes, int64_t keepSize);
  void evict(std::unordered_map<int64_t, Entry>::iterator it);
  // Holds `bytes` more in the shared budget; false when it has no room.
  bool holdShared(uint64_t bytes);
  // Gives the shared budget back what is no longer held (after evictions).
  void syncShared();
  // Replaces an entry's pixels, keeping the count of bytes held.
  void setPixels(Entry& entry, std::shared_ptr<const TilePixels> pixels);
  uint64_t roomFor(const Entry& entry) const;
  void install(std::shared_ptr<const SizeTiles> tiles, Use& use);

  const SharedTileDB& db_;
  const uint64_t budget_;
  MemoryBudget* const shared_;
  mutable std::mutex mu_;  // guards entries_, held_, sharedHeld_ and clock_
  std::unordered_map<int64_t, Entry> entries_;
  uint64_t held_ = 0;        // bytes of every entry
  uint64_t sharedHeld_ = 0;  // bytes held in the shared budget
  uint64_t clock_ = 0;
};

// TESSEL_TILE_CACHE_BYTES read once: bytes of decoded tiles (and their tile
// sets) kept across mosaics; 0 turns the cache off; unset or empty, the
// default (start-up stops on any other value, base/settings.hpp).
uint64_t TileCacheBytes();
inline constexpr uint64_t kDefaultTileCacheBytes = base::DefaultOf("TESSEL_TILE_CACHE_BYTES");

// The one cache of the process, over TILESDB, of TileCacheBytes(), counted
// in the jobs' memory budget (JobBudget()).
TileCache& ProcessTileCache();

}  // namespace mosaic
