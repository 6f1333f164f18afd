/*
 * Keeps tiles in a hash map and, on demand, a colour index beside it for taking the nearest tile.
 * PrepareIndex links the two both ways, from entry to id and from id to entry. Insert discards the
 * index while Erase takes out just one id, so a run of TakeNearest calls builds it once.
 */
#include "mosaic/tile_db.hpp"

#include "mosaic/nearest_index.hpp"

namespace mosaic {

TileDB::TileDB() = default;
TileDB::~TileDB() = default;
// The index stays behind because byIndexId_ points into the other map's nodes. The copied indexPos
// values go unread until PrepareIndex rewrites them.
TileDB::TileDB(const TileDB& other) : map_(other.map_) {}
TileDB& TileDB::operator=(const TileDB& other) {
  if (this != &other) {
    map_ = other.map_;
    index_.reset();
    byIndexId_.clear();
  }
  return *this;
}
// Moving keeps the map's nodes, so the entries of the index's ids stay valid.
TileDB::TileDB(TileDB&& other) noexcept = default;
TileDB& TileDB::operator=(TileDB&& other) noexcept = default;

void TileDB::Insert(std::string key, const Tile& tile) {
  index_.reset();
  byIndexId_.clear();
  map_.insert_or_assign(std::move(key), Slot{tile, 0});
}

bool TileDB::Erase(std::string_view key) {
  auto it = map_.find(key);
  if (it == map_.end()) {
    return false;
  }
  if (index_) {
    index_->Remove(it->second.indexPos);
  }
  map_.erase(it);
  return true;
}

const Tile* TileDB::Find(std::string_view key) const {
  auto it = map_.find(key);
  return it == map_.end() ? nullptr : &it->second.tile;
}

void TileDB::ForEach(const std::function<void(const std::string&, const Tile&)>& fn) const {
  for (const auto& [key, slot] : map_) {
    fn(key, slot.tile);
  }
}

void TileDB::PrepareIndex() {
  if (index_) {
    return;
  }
  index_ = std::make_unique<NearestIndex>();
  byIndexId_.reserve(map_.size());
  for (auto& entry : map_) {
    entry.second.indexPos = index_->Add(entry.second.tile.color);
    // An entry's position here must equal the id Add returned, since TakeNearest looks it up by
    // that id.
    byIndexId_.push_back(&entry);
  }
}

std::string TileDB::TakeNearest(const Color& target) {
  if (map_.empty()) {
    return std::string();
  }
  PrepareIndex();
  const int64_t pos = index_->Nearest(target);
  if (pos < 0) {
    return std::string();
  }
  // Copied, since Erase destroys the node that owns the text.
  std::string key = byIndexId_[static_cast<size_t>(pos)]->first;
  Erase(key);
  return key;
}

}  // namespace mosaic
