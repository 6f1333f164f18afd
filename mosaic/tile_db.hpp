#pragma once
// The tile database: a map from a tile's path to its average colour, with the
// tile's size beside it. Besides lookups, insertions and removals by key it
// answers "which remaining tile is nearest to this colour" quickly, through a
// packed copy of the colours that removals keep dense.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace mosaic {

// Red, green and blue on the 16-bit channel scale 0 to 65535 (an 8-bit value
// v is v * 257).
struct Color {
  double r = 0;
  double g = 0;
  double b = 0;
  bool operator==(const Color&) const = default;
};

struct Tile {
  Color color;  // the tile picture's average colour
  int width = 0;
  int height = 0;
  bool operator==(const Tile&) const = default;
};

class NearestIndex;

class TileDB {
 public:
  TileDB();
  ~TileDB();
  // A copy holds the same keys and tiles and shares nothing with the original.
  TileDB(const TileDB& other);
  TileDB& operator=(const TileDB& other);
  TileDB(TileDB&& other) noexcept;
  TileDB& operator=(TileDB&& other) noexcept;

  // Stores the tile under the key, replacing an entry of the same key.
  void Insert(std::string key, const Tile& tile);
  // Removes the key; false when it was not there.
  bool Erase(std::string_view key);
  // The tile stored under the key, or null.
  const Tile* Find(std::string_view key) const;
  size_t Size() const { return map_.size(); }
  bool Empty() const { return map_.empty(); }

  // Visits every entry once, in no defined order: fn(key, tile).
  void ForEach(const std::function<void(const std::string&, const Tile&)>& fn) const;

  // Removes and returns the key of a tile whose colour is at the smallest
  // distance from `target` among those present (any one of equally near
  // tiles); the empty text when the database is empty. See Nearest.
  std::string TakeNearest(const Color& target);

  // Builds the colour index now rather than at the first TakeNearest, so that
  // callers can do it before the database is shared under a lock.
  void PrepareIndex();

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  struct Slot {
    Tile tile;
    uint32_t indexPos = 0;  // the entry's id in the index, while there is one
  };
  using Map = std::unordered_map<std::string, Slot, Hash, std::equal_to<>>;

  Map map_;
  // Built on demand over the entries of map_; dropped when an entry is
  // added, kept up to date when one is removed.
  std::unique_ptr<NearestIndex> index_;
  // The entry of each index id: map nodes stay put until erased.
  std::vector<Map::value_type*> byIndexId_;
};

}  // namespace mosaic
