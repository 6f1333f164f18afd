#include "mosaic/tile_cache.hpp"

#include <algorithm>
#include <string_view>
#include <unordered_map>

#include "base/settings.hpp"

namespace mosaic {

int64_t SizeTiles::CacheKey(int64_t tileSize, int scale) {
  // Beyond 2^40 no tile is that wide; scaled sets take negative keys.
  return scale == 1 ? tileSize : -(std::min<int64_t>(tileSize, int64_t{1} << 40) * 8 + scale);
}

std::shared_ptr<const SizeTiles> SizeTiles::Make(const SharedTileDB& db, int64_t tileSize,
                                                 int scale) {
  auto set = std::make_shared<SizeTiles>();
  set->tileSize_ = tileSize;
  set->scale_ = scale;
  uint64_t keyBytes = 0;
  db.Read([&](const TileDB& tiles, TileDBGeneration generation) {
    set->generation_ = generation;
    set->widths_.reserve(tiles.Size());
    set->keys_.reserve(tiles.Size());
    // The order of the visit is the order of a copy of the map, and so the
    // order in which a copy's index would number the tiles.
    tiles.ForEach([&](const std::string& key, const Tile& tile) {
      set->widths_.push_back(tile.width);
      if (tile.width >= tileSize) {
        set->keys_.push_back(key);
        set->index_.Add(tile.color);
        keyBytes += key.capacity() + 1;
      }
    });
  });
  set->index_.Prepare();
  set->bytes_ = sizeof(SizeTiles) + set->keys_.capacity() * sizeof(std::string) + keyBytes +
                set->widths_.capacity() * sizeof(int) + set->index_.Bytes();
  return set;
}

uint64_t TilePixels::MemoryBytes() const {
  return sizeof(TilePixels) + byId_.capacity() * sizeof(PixelsView) +
         chunks_.capacity() * sizeof(chunks_[0]) + chunkBytes_;
}

void TilePixels::set(uint32_t id, const PixelsView& pixels) {
  if (byId_[id].data == nullptr) {
    ++held_;
  }
  byId_[id] = pixels;
}

TilePixels TilePixels::remapped(const SizeTiles& from, const SizeTiles& to) const {
  TilePixels out;
  out.byId_.resize(to.Count());
  out.chunks_ = chunks_;
  out.chunkBytes_ = chunkBytes_;
  if (held_ == 0) {
    return out;
  }
  std::unordered_map<std::string_view, uint32_t> idOf;
  idOf.reserve(held_);
  for (uint32_t id = 0; id < byId_.size(); ++id) {
    if (byId_[id].data != nullptr) {
      idOf.emplace(from.Key(id), id);
    }
  }
  for (uint32_t id = 0; id < to.Count(); ++id) {
    auto it = idOf.find(to.Key(id));
    if (it != idOf.end()) {
      out.set(id, byId_[it->second]);
    }
  }
  return out;
}

bool FreshTiles::Add(uint32_t id, const Picture& tile) {
  const size_t size = tile.SizeBytes();
  if (bytes_.capacity() - bytes_.size() < size) {
    return false;
  }
  placed_.push_back(Placed{id, bytes_.size(), tile.Bounds()});
  bytes_.insert(bytes_.end(), tile.Data(), tile.Data() + size);
  return true;
}

PixelsView FreshTiles::Last() const {
  if (placed_.empty()) {
    return PixelsView{};
  }
  const Placed& p = placed_.back();
  return PixelsView{bytes_.data() + p.offset, p.bounds, static_cast<size_t>(p.bounds.Width()) * 4};
}

TileCache::TileCache(const SharedTileDB& db, uint64_t budgetBytes, MemoryBudget* shared)
    : db_(db), budget_(budgetBytes), shared_(shared) {
  if (shared_ != nullptr) {
    shared_->SetReclaimer([this](uint64_t bytes) { GiveBack(bytes); });
  }
}

TileCache::~TileCache() {
  if (shared_ != nullptr) {
    shared_->SetReclaimer(nullptr);
    shared_->ReleaseCached(sharedHeld_);
  }
}

bool TileCache::holdShared(uint64_t bytes) {
  if (shared_ == nullptr) {
    return true;
  }
  if (!shared_->HoldCached(bytes)) {
    return false;
  }
  sharedHeld_ += bytes;
  return true;
}

void TileCache::syncShared() {
  if (shared_ == nullptr) {
    return;
  }
  if (sharedHeld_ > held_) {
    shared_->ReleaseCached(sharedHeld_ - held_);
    sharedHeld_ = held_;
  } else if (held_ > sharedHeld_) {
    (void)holdShared(held_ - sharedHeld_);  // a few bytes of bookkeeping; caught up next time
  }
}

TileCache::Entry* TileCache::find(int64_t tileSize) {
  auto it = entries_.find(tileSize);
  return it == entries_.end() ? nullptr : &it->second;
}

const TileCache::Entry* TileCache::find(int64_t tileSize) const {
  auto it = entries_.find(tileSize);
  return it == entries_.end() ? nullptr : &it->second;
}

void TileCache::evict(std::unordered_map<int64_t, Entry>::iterator it) {
  held_ -= it->second.Bytes();
  entries_.erase(it);
}

void TileCache::setPixels(Entry& entry, std::shared_ptr<const TilePixels> pixels) {
  held_ -= entry.pixels->MemoryBytes();
  entry.pixels = std::move(pixels);
  held_ += entry.pixels->MemoryBytes();
}

bool TileCache::makeRoom(uint64_t bytes, int64_t keepSize) {
  for (;;) {
    if (held_ <= budget_ && bytes <= budget_ - held_) {
      break;
    }
    auto victim = entries_.end();
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->first != keepSize &&
          (victim == entries_.end() || it->second.lastUse < victim->second.lastUse)) {
        victim = it;
      }
    }
    if (victim == entries_.end()) {
      return false;
    }
    evict(victim);
  }
  syncShared();  // what went is room again beside the jobs
  return true;
}

void TileCache::GiveBack(uint64_t bytes) {
  std::lock_guard lock(mu_);
  uint64_t freed = 0;
  while (freed < bytes && !entries_.empty()) {
    auto victim = entries_.begin();
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->second.lastUse < victim->second.lastUse) {
        victim = it;
      }
    }
    freed += victim->second.Bytes();
    evict(victim);
  }
  syncShared();
}

uint64_t TileCache::roomFor(const Entry& entry) const {
  const uint64_t bytes = entry.Bytes();
  return bytes < budget_ ? budget_ - bytes : 0;
}

void TileCache::install(std::shared_ptr<const SizeTiles> tiles, Use& use) {
  const int64_t key = tiles->CacheKey();
  Entry* old = find(key);
  if (old != nullptr && old->tiles->Generation() == tiles->Generation()) {
    // Another request made the same set meanwhile.
    old->lastUse = ++clock_;
    use = Use{old->tiles, old->pixels, roomFor(*old)};
    return;
  }
  if (old != nullptr && old->tiles->Generation().entries > tiles->Generation().entries) {
    // A newer set is held: this request uses its own, with no pixels.
    return;
  }
  auto pixels = std::make_shared<TilePixels>();
  if (old != nullptr && old->tiles->Generation().map == tiles->Generation().map) {
    *pixels = old->pixels->remapped(*old->tiles, *tiles);
  } else {
    pixels->byId_.resize(tiles->Count());
  }
  if (old != nullptr) {
    evict(entries_.find(key));
  }
  Entry fresh{std::move(tiles), pixels, ++clock_};
  if (!makeRoom(fresh.Bytes(), 0) || !holdShared(fresh.Bytes())) {
    syncShared();
    return;
  }
  use.pixels = pixels;
  use.room = roomFor(fresh);
  held_ += fresh.Bytes();
  entries_.emplace(key, std::move(fresh));
  syncShared();
}

TileCache::Use TileCache::Acquire(int64_t tileSize, int scale) {
  static const auto kNoPixels = std::make_shared<const TilePixels>();
  const int64_t key = SizeTiles::CacheKey(tileSize, scale);
  if (budget_ > 0) {
    const TileDBGeneration now = db_.Generation();
    std::lock_guard lock(mu_);
    if (Entry* e = find(key); e != nullptr && e->tiles->Generation() == now) {
      e->lastUse = ++clock_;
      return Use{e->tiles, e->pixels, roomFor(*e)};
    }
  }
  // Made outside the cache's lock: requests at other sizes go on meanwhile.
  Use use{SizeTiles::Make(db_, tileSize, scale), kNoPixels, 0};
  if (budget_ > 0) {
    std::lock_guard lock(mu_);
    if (find(key) != nullptr) {
      install(use.tiles, use);  // the database changed since the size's set was made
    } else {
      // A new size: room for its decoded tiles, kept once the mosaic placed some.
      const uint64_t set = use.tiles->Bytes();
      use.room = set < budget_ ? budget_ - set : 0;
    }
  }
  return use;
}

void TileCache::Keep(const Use& used, std::vector<FreshTiles>& fresh) {
  std::lock_guard lock(mu_);
  const int64_t key = used.tiles->CacheKey();
  Entry* e = find(key);
  if (e == nullptr) {
    const bool decoded = std::any_of(fresh.begin(), fresh.end(),
                                     [](const FreshTiles& f) { return !f.placed_.empty(); });
    if (!decoded || used.pixels->Held() > 0) {
      return;  // nothing placed from the set (or the size was evicted meanwhile)
    }
    auto pixels = std::make_shared<TilePixels>();
    pixels->byId_.resize(used.tiles->Count());
    Entry first{used.tiles, std::move(pixels), ++clock_};
    if (!makeRoom(first.Bytes(), key) || !holdShared(first.Bytes())) {
      syncShared();
      return;
    }
    held_ += first.Bytes();
    e = &entries_.emplace(key, std::move(first)).first->second;
  }
  if (e->tiles != used.tiles) {
    // Replaced by a newer tile set whose ids differ: the tiles are decoded
    // again when needed.
    return;
  }
  auto next = std::make_shared<TilePixels>(*e->pixels);
  uint64_t adding = 0;
  for (FreshTiles& f : fresh) {
    if (f.placed_.empty()) {
      continue;
    }
    f.bytes_.shrink_to_fit();  // room was set aside for blocks that took cached tiles or none
    const uint64_t bytes = f.bytes_.capacity();
    if (!makeRoom(adding + bytes, key) || !holdShared(bytes)) {
      break;
    }
    adding += bytes;
    auto chunk = std::make_shared<const TilePixels::Bytes>(std::move(f.bytes_));
    for (const FreshTiles::Placed& p : f.placed_) {
      if (next->Find(p.id).data == nullptr) {
        next->set(p.id, PixelsView{chunk->data() + p.offset, p.bounds,
                                   static_cast<size_t>(p.bounds.Width()) * 4});
      }
    }
    next->chunks_.push_back(std::move(chunk));
    next->chunkBytes_ += bytes;
    f.placed_.clear();
  }
  e = find(key);  // makeRoom may have erased other entries
  setPixels(*e, std::move(next));
  e->lastUse = ++clock_;
  syncShared();
}

uint64_t TileCache::Bytes() const {
  std::lock_guard lock(mu_);
  return held_;
}

uint64_t TileCache::Bytes(int64_t tileSize) const {
  std::lock_guard lock(mu_);
  const Entry* e = find(tileSize);
  return e == nullptr ? 0 : e->Bytes();
}

std::vector<int64_t> TileCache::Sizes() const {
  std::vector<std::pair<uint64_t, int64_t>> byUse;
  {
    std::lock_guard lock(mu_);
    for (const auto& [size, e] : entries_) {
      byUse.emplace_back(e.lastUse, size);
    }
  }
  std::sort(byUse.rbegin(), byUse.rend());
  std::vector<int64_t> sizes;
  sizes.reserve(byUse.size());
  for (const auto& [use, size] : byUse) {
    sizes.push_back(size);
  }
  return sizes;
}

uint64_t TileCacheBytes() {
  static const uint64_t bytes = base::Number("TESSEL_TILE_CACHE_BYTES");
  return bytes;
}

TileCache& ProcessTileCache() {
  static TileCache cache(TILESDB, TileCacheBytes(), &JobBudget());
  return cache;
}

}  // namespace mosaic
