/*
 * Fills a shared tile map from a directory of JPEG pictures and hands out copies of it. LoadTiles
 * lists the names, decodes each file, averages its colour and stores the result through
 * SharedTileDB. The lock is taken anew for each tile, so copies can be made while loading goes on.
 * A change to the map advances the generation under the same exclusive lock, so Read can pass on a
 * matching pair.
 */
#include "mosaic/tiles.hpp"

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <vector>

#include "mosaic/file_reader.hpp"
#include "mosaic/jpeg.hpp"
#include "mosaic/print.hpp"

namespace mosaic {

SharedTileDB TILESDB;

// Call with mu_ held exclusively. From map 2 and entries 5, a new key gives 2 and 6, while a
// replaced key, Create or Reset gives 6 and 6.
void SharedTileDB::changed(bool wholeMap) {
  ++generation_.entries;
  if (wholeMap) {
    generation_.map = generation_.entries;
  }
}

void SharedTileDB::Create() {
  TileDB fresh;
  std::unique_lock lock(mu_);
  db_.emplace(std::move(fresh));
  changed(true);
}

void SharedTileDB::Insert(std::string key, const Tile& tile) {
  std::unique_lock lock(mu_);
  if (!db_) {
    db_.emplace();
  }
  // Asked before storing, because afterwards the key is present either way and has been moved
  // from.
  const bool replaces = db_->Find(key) != nullptr;
  db_->Insert(std::move(key), tile);
  changed(replaces);
}

TileDB SharedTileDB::Clone() const {
  std::shared_lock lock(mu_);
  return db_ ? TileDB(*db_) : TileDB();
}

void SharedTileDB::Read(const std::function<void(const TileDB&, TileDBGeneration)>& fn) const {
  static const TileDB kEmpty;
  std::shared_lock lock(mu_);
  // fn runs with the lock held, so it must not call back into this object, whose mutex is not
  // recursive, nor keep the reference after it returns.
  fn(db_ ? *db_ : kEmpty, generation_);
}

TileDBGeneration SharedTileDB::Generation() const {
  std::shared_lock lock(mu_);
  return generation_;
}

void SharedTileDB::Reset() {
  std::unique_lock lock(mu_);
  db_.reset();
  loading_ = false;
  changed(true);
}

bool SharedTileDB::Exists() const {
  std::shared_lock lock(mu_);
  return db_.has_value();
}

void SharedTileDB::SetLoading(bool loading) {
  std::unique_lock lock(mu_);
  loading_ = loading;
}

TilesDBStatus SharedTileDB::Status() const {
  std::shared_lock lock(mu_);
  return TilesDBStatus{db_ ? db_->Size() : 0, loading_};
}

namespace {

// The names in the directory in ascending order; a directory that cannot be
// listed gives no names.
std::vector<std::string> listSorted(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  // An error partway through also drops the names already read, so a listing is whole or empty.
  if (ec) {
    names.clear();
  }
  // Directory iteration has no defined order; sorting makes the load order repeatable.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

void CreateTilesDB() {
  TILESDB.Create();
}

void LoadTiles(const std::string& dir, LoadMode mode) {
  PrintLine({"Start populating tiles db ..."});
  // Set before Create, so that Status does not show the fresh empty map as finished.
  TILESDB.SetLoading(true);
  if (mode == LoadMode::kCreateMap) {
    TILESDB.Create();
  }
  JpegDecoder decoder;
  Picture picture;
  for (const std::string& name : listSorted(dir)) {
    std::string key = dir;
    key += '/';
    key += name;
    auto file = FileReader::Open(key);
    if (!file.ok()) {
      PrintLine({"cannot open file", key, "when populating tiles db:", file.error().message});
      continue;
    }
    auto decoded = decoder.Decode(*file, picture, MaxPixels());
    if (!decoded.ok()) {
      PrintLine({"error in populating tiles db:", decoded.error().message, key});
      continue;
    }
    TILESDB.Insert(std::move(key), Tile{averageColor(picture), picture.Width(), picture.Height()});
  }
  TILESDB.SetLoading(false);
  PrintLine({"Finished populating tiles db."});
}

void TilesDB() {
  TilesDB(LoadMode::kCreateMap);
}

void TilesDB(LoadMode mode) {
  LoadTiles("tiles", mode);
}

std::thread StartTilesDB(LoadMode mode) {
  // Marked before the thread runs, so that no page reads "finished" in between.
  TILESDB.SetLoading(true);
  return std::thread([mode] { TilesDB(mode); });
}

TileDB CloneTilesDB() {
  return TILESDB.Clone();
}

TilesDBStatus TilesStatus() {
  return TILESDB.Status();
}

Color averageColor(const Picture& picture) {
  // Each channel's sum of 8-bit values times 257 equals the sum of its 16-bit
  // values; below 2^53 every partial sum is exact in double, so integer sums
  // give the very numbers that adding doubles pixel by pixel gives.
  uint64_t sum[3] = {0, 0, 0};
  const Rect& b = picture.Bounds();
  for (int y = b.y0; y < b.y1; ++y) {
    const uint8_t* p = picture.At(b.x0, y);
    // 32-bit sums of up to 2^24 pixels cannot overflow and vectorise well.
    constexpr int kRun = 1 << 24;
    for (int x = b.x0; x < b.x1;) {
      // Comparing the width left avoids forming x + kRun where it could overflow int. A full run
      // adds at most 255 * 2^24 = 4278190080 per channel, just under 2^32.
      const int end = b.x1 - x > kRun ? x + kRun : b.x1;
      uint32_t run[3] = {0, 0, 0};
      for (; x < end; ++x, p += 4) {
        run[0] += p[0];
        run[1] += p[1];
        run[2] += p[2];
      }
      sum[0] += run[0];
      sum[1] += run[1];
      sum[2] += run[2];
    }
  }
  const double divisor = static_cast<double>(int64_t{b.x1} * int64_t{b.y1});
  // For a 2 by 1 picture with red values 0 and 255, the sum 255 becomes 65535 and the average
  // 32767.5.
  return Color{static_cast<double>(sum[0] * 257) / divisor,
               static_cast<double>(sum[1] * 257) / divisor,
               static_cast<double>(sum[2] * 257) / divisor};
}

}  // namespace mosaic
