#include "mosaic/pipeline.hpp"

#include <algorithm>
#include <climits>
#include <cmath>
#include <optional>
#include <random>

#include "mosaic/base64.hpp"
#include "mosaic/file_reader.hpp"
#include "mosaic/jpeg.hpp"
#include "mosaic/matching.hpp"
#include "mosaic/print.hpp"
#include "mosaic/summary.hpp"

namespace mosaic {

SharedTiles::SharedTiles(std::shared_ptr<const SizeTiles> tiles,
                         std::shared_ptr<const TilePixels> pixels, uint64_t room)
    : tiles_(std::move(tiles)), pixels_(std::move(pixels)), room_(room) {
  taken_.reserve(tiles_->Count());
}

bool SharedTiles::Commit(uint32_t guess, bool unique, size_t seen, std::vector<uint32_t>& newer) {
  std::lock_guard lock(mu_);
  newer.assign(taken_.begin() + static_cast<std::ptrdiff_t>(seen), taken_.end());
  // Taking tiles only removes others from the search, so the only tile that
  // near stays the nearest; equally near ones may be ordered otherwise now.
  const bool holds =
      newer.empty() || (unique && std::find(newer.begin(), newer.end(), guess) == newer.end());
  if (holds) {
    taken_.push_back(guess);
    newer.push_back(guess);
  }
  return holds;
}

std::vector<uint32_t> SharedTiles::Taken() {
  std::lock_guard lock(mu_);
  return taken_;
}

int64_t TileTaker::Take(const Color& target) {
  for (;;) {
    bool unique = false;
    const int64_t guess = index_.Nearest(target, &unique);
    if (guess < 0) {
      return -1;  // the others have taken no fewer than this copy lacks
    }
    const bool taken = tiles_.Commit(static_cast<uint32_t>(guess), unique, seen_, newer_);
    for (const uint32_t id : newer_) {
      index_.Remove(id);
    }
    seen_ += newer_.size();
    if (taken) {
      return guess;
    }
  }
}

uint64_t SharedTiles::TakeRoom(uint64_t bytes) {
  std::lock_guard lock(mu_);
  const uint64_t granted = std::min(bytes, room_);
  room_ -= granted;
  return granted;
}

void SharedTiles::AddFresh(FreshTiles fresh) {
  std::lock_guard lock(mu_);
  fresh_.push_back(std::move(fresh));
}

void TaskGroup::JoinAll() {
  for (std::thread& t : threads_) {
    if (t.joinable()) {
      t.join();
    }
  }
  threads_.clear();
}

std::array<Rect, 4> quadrants(const Rect& bounds) {
  const int w = bounds.x1;
  const int h = bounds.y1;
  return {Rect{0, 0, w / 2, h / 2}, Rect{w / 2, 0, w, h / 2}, Rect{0, h / 2, w / 2, h},
          Rect{w / 2, h / 2, w, h}};
}

namespace {

bool isAbandoned(const Abandoned* abandoned) {
  return abandoned != nullptr && *abandoned && (*abandoned)();
}

// The next block coordinate after `at`, or `end` when the next block would
// start at or past it; never overflows, whatever the tile size.
int nextBlock(int at, int64_t tileSize, int end) {
  return tileSize >= int64_t{end} - at ? end : static_cast<int>(at + tileSize);
}

// The bytes of one cached tile at most: a tile size square of RGBA, or
// more than any budget when that does not fit in 64 bits.
uint64_t tileBytes(int64_t tileSize) {
  constexpr int64_t kLargest = int64_t{1} << 30;
  return tileSize > kLargest ? UINT64_MAX : static_cast<uint64_t>(tileSize * tileSize) * 4;
}

// The decoded tiles one worker sets aside for the cache (copies). Room for
// the rest of the quadrant's blocks is asked for once, at the first tile
// decoded.
class SetAside {
 public:
  // Whether the tile was set aside (then Last() shows it).
  bool Add(SharedTiles& tiles, uint32_t id, const Picture& tile, int64_t tileSize,
           uint64_t blocksLeft) {
    if (!fresh_.Reserved() && !noRoom_) {
      const uint64_t each = tileBytes(tileSize);
      const uint64_t want = each > UINT64_MAX / blocksLeft ? UINT64_MAX : each * blocksLeft;
      const uint64_t room = tiles.TakeRoom(want);
      noRoom_ = room < tile.SizeBytes() || room == 0;
      if (!noRoom_) {
        fresh_.Reserve(room);
      }
    }
    return fresh_.Reserved() && fresh_.Add(id, tile);
  }
  PixelsView Last() const { return fresh_.Last(); }
  // Gives what was set aside to the request's tiles, for the cache.
  void HandOver(SharedTiles& tiles) {
    if (fresh_.Reserved()) {
      tiles.AddFresh(std::move(fresh_));
    }
  }

 private:
  FreshTiles fresh_;
  bool noRoom_ = false;
};

// Fills the quadrant's blocks; reuses one decoder and tile buffer throughout.
// Each block's tile is taken in the quadrant's block order; cached tiles are
// copied, the others decoded (and set aside for the cache while there is
// room).
class QuadrantWorker {
 public:
  QuadrantWorker(const Picture& picture, SharedTiles& tiles, int64_t tileSize, uint64_t maxPixels,
                 const Abandoned* abandoned)
      : picture_(picture),
        tiles_(tiles),
        taker_(tiles),
        tileSize_(tileSize),
        maxPixels_(maxPixels),
        abandoned_(abandoned) {}

  Picture Run(const Rect& quadrant) {
    Picture canvas(quadrant);
    blocksLeft_ = BlocksIn(quadrant, tileSize_);
    for (int y = quadrant.y0; y < quadrant.y1 && !usedUp_;
         y = nextBlock(y, tileSize_, quadrant.y1)) {
      if (isAbandoned(abandoned_)) {
        setAside_.HandOver(tiles_);
        return canvas;  // nobody waits for the rest
      }
      for (int x = quadrant.x0; x < quadrant.x1 && !usedUp_;
           x = nextBlock(x, tileSize_, quadrant.x1)) {
        const uint8_t* p = picture_.At(x, y);
        const Color target{p[0] * 257.0, p[1] * 257.0, p[2] * 257.0};
        const int64_t id = taker_.Take(target);
        // Tiles are only ever taken: once none is left, none comes back.
        usedUp_ = id < 0;
        placeBlock(canvas, Point{x, y}, id);
        --blocksLeft_;
      }
    }
    // The blocks left over after the copy was used up stay black, each with
    // its line, without a search each.
    if (usedUp_ && blocksLeft_ > 0) {
      PrintLines("error opening file when creating mosaic: ", blocksLeft_);
    }
    setAside_.HandOver(tiles_);
    return canvas;
  }

 private:
  void placeBlock(Picture& canvas, Point at, int64_t id) {
    if (id < 0) {
      PrintLine({"error opening file when creating mosaic:", ""});
      return;
    }
    const auto tile = static_cast<uint32_t>(id);
    const Rect& b = canvas.Bounds();
    const Rect tileBounds{at.x, at.y, nextBlock(at.x, tileSize_, b.x1),
                          nextBlock(at.y, tileSize_, b.y1)};
    if (const PixelsView cached = tiles_.Cached(tile); cached.data != nullptr) {
      DrawCopy(canvas, tileBounds, cached, Point{0, 0});
      tiles_.CountPlaced();
      return;
    }
    const std::string& path = tiles_.Tiles().Key(tile);
    auto file = FileReader::Open(path);
    if (!file.ok()) {
      PrintLine({"error opening file when creating mosaic:", path});
      return;
    }
    // Only the top-left tileSize x tileSize of the resized tile is placed;
    // the decoder works out just those pixels, identical to resizing the
    // whole decoded tile with Resize.
    const int keep = static_cast<int>(std::min<int64_t>(tileSize_, INT32_MAX));
    auto decoded = decoder_.DecodeResized(*file, tileSize_, keep, keep, tile_, maxPixels_);
    if (!decoded.ok()) {
      PrintLine({"error in decoding nearest", decoded.error().message, path});
      return;
    }
    DrawCopy(canvas, tileBounds, tile_, Point{0, 0});
    tiles_.CountPlaced();
    setAside_.Add(tiles_, tile, tile_, tileSize_, blocksLeft_);
  }

  const Picture& picture_;
  SharedTiles& tiles_;
  TileTaker taker_;
  const int64_t tileSize_;
  const uint64_t maxPixels_;
  const Abandoned* abandoned_;
  JpegDecoder decoder_;
  Picture tile_;             // the placed part of the current tile
  uint64_t blocksLeft_ = 0;  // of the quadrant, the current one included
  SetAside setAside_;
  bool usedUp_ = false;  // the request's copy has no tile left
};

std::string encodeBase64Jpeg(const Picture& picture) {
  // Encoding a picture that came from the decoder does not fail; should it,
  // the text stays empty.
  auto jpeg = EncodeJpeg(picture);
  return jpeg.ok() ? Base64Encode(*jpeg) : std::string();
}

std::string encodeJpeg(const Picture& picture) {
  auto jpeg = EncodeJpeg(picture);
  return jpeg.ok() ? std::move(*jpeg) : std::string();
}

Rect scaled(const Rect& r, int scale) {
  return Rect{r.x0 * scale, r.y0 * scale, r.x1 * scale, r.y1 * scale};
}

// Fills the blocks of one quadrant of a mosaic with a look: each block's
// target is its top-left pixel or its average colour; its tile is the
// nearest remaining one, or with repeats the nearest not placed within the
// distance; the tile is drawn at the scaled block, then the block's colour
// is laid over it.
class StyledWorker {
 public:
  StyledWorker(const StyledCut& job, size_t index)
      : job_(job), tiles_(*job.tiles), drawSize_(drawSize(job)) {
    if (job.repeats != nullptr) {
      chooser_.emplace(tiles_.SearchIndex(), *job.repeats, index);
      setAsideOnce_.assign(tiles_.Size(), 0);
      decoded_.assign(tiles_.Size(), PixelsView{});
    } else {
      taker_.emplace(tiles_);
    }
  }

  Picture Run(const Rect& quadrant) {
    const int scale = job_.look.scale;
    Picture canvas(scaled(quadrant, scale));
    const int64_t size = job_.blockSize;
    const Matching matching = job_.look.matching;
    const bool averaged = matching != Matching::kTopLeft || job_.look.blendPercent > 0;
    blocksLeft_ = BlocksIn(quadrant, size);
    for (int y = quadrant.y0; y < quadrant.y1; y = nextBlock(y, size, quadrant.y1)) {
      if (isAbandoned(job_.abandoned)) {
        usedUpBlocks_ = 0;  // nobody waits for the rest, nor for their lines
        break;
      }
      for (int x = quadrant.x0; x < quadrant.x1; x = nextBlock(x, size, quadrant.x1)) {
        const Rect block{x, y, nextBlock(x, size, quadrant.x1), nextBlock(y, size, quadrant.y1)};
        const Color average = averaged ? BlockAverage(*job_.picture, block) : Color{};
        const Color target = matching == Matching::kAverage ? average
                             : matching == Matching::kLab   ? ToLab(average)
                                                            : topLeft(x, y);
        const Rect drawn = scaled(block, scale);
        if (usedUp_) {
          ++usedUpBlocks_;  // no tile left: black (and its line), without a search
        } else {
          const int64_t id = chooser_ ? chooser_->Take(target, Point{x, y}) : taker_->Take(target);
          // Without repeats tiles are only ever taken, so none comes back.
          usedUp_ = !chooser_ && id < 0;
          placeBlock(canvas, drawn, id);
        }
        if (job_.look.blendPercent > 0) {
          Blend(canvas, drawn, eightBit(average), job_.look.blendPercent);
        }
        --blocksLeft_;
      }
    }
    if (usedUpBlocks_ > 0) {
      PrintLines("error opening file when creating mosaic: ", usedUpBlocks_);
    }
    setAside_.HandOver(tiles_);
    return canvas;
  }

 private:
  static int64_t drawSize(const StyledCut& job) {
    const int64_t scale = job.look.scale;
    return job.blockSize > INT64_MAX / scale ? INT64_MAX : job.blockSize * scale;
  }

  Color topLeft(int x, int y) const {
    const uint8_t* p = job_.picture->At(x, y);
    return Color{p[0] * 257.0, p[1] * 257.0, p[2] * 257.0};
  }

  static std::array<uint8_t, 3> eightBit(const Color& c) {
    const auto channel = [](double v) { return static_cast<uint8_t>(std::lround(v / 257.0)); };
    return {channel(c.r), channel(c.g), channel(c.b)};
  }

  void placeBlock(Picture& canvas, const Rect& drawn, int64_t id) {
    if (id < 0) {
      PrintLine({"error opening file when creating mosaic:", ""});
      return;
    }
    const auto tile = static_cast<uint32_t>(id);
    const Rect tileBounds{drawn.x0, drawn.y0, nextBlock(drawn.x0, drawSize_, drawn.x1),
                          nextBlock(drawn.y0, drawSize_, drawn.y1)};
    PixelsView cached = tiles_.Cached(tile);
    if (cached.data == nullptr && !decoded_.empty()) {
      cached = decoded_[tile];  // placed before in this mosaic
    }
    if (cached.data != nullptr) {
      DrawCopy(canvas, tileBounds, cached, Point{0, 0});
      tiles_.CountPlaced();
      return;
    }
    const std::string& path = tiles_.Tiles().Key(tile);
    auto file = FileReader::Open(path);
    if (!file.ok()) {
      PrintLine({"error opening file when creating mosaic:", path});
      return;
    }
    // The tile as a block at scale 1 shows it, sampled scale times finer:
    // the block shows what its matching saw.
    const int keep = static_cast<int>(std::min<int64_t>(drawSize_, INT32_MAX));
    auto decoded = decoder_.DecodeResized(*file, job_.blockSize, keep, keep, tile_, job_.maxPixels,
                                          job_.look.scale);
    if (!decoded.ok()) {
      PrintLine({"error in decoding nearest", decoded.error().message, path});
      return;
    }
    DrawCopy(canvas, tileBounds, tile_, Point{0, 0});
    tiles_.CountPlaced();
    setAside(tile);
  }

  // A repeated tile is set aside once, and drawn from there when it comes
  // again.
  void setAside(uint32_t id) {
    if (!setAsideOnce_.empty()) {
      if (setAsideOnce_[id] != 0) {
        return;
      }
      setAsideOnce_[id] = 1;
    }
    if (setAside_.Add(tiles_, id, tile_, drawSize_, blocksLeft_) && !decoded_.empty()) {
      decoded_[id] = setAside_.Last();
    }
  }

  const StyledCut& job_;
  SharedTiles& tiles_;
  const int64_t drawSize_;
  std::optional<TileTaker> taker_;
  std::optional<RepeatChooser> chooser_;
  std::vector<uint8_t> setAsideOnce_;  // by id, with repeats: already set aside
  std::vector<PixelsView> decoded_;    // by id, with repeats: the pixels set aside
  JpegDecoder decoder_;
  Picture tile_;
  uint64_t blocksLeft_ = 0;
  SetAside setAside_;
  bool usedUp_ = false;
  uint64_t usedUpBlocks_ = 0;  // blocks after the copy was used up
};

}  // namespace

std::shared_ptr<Handover<Picture>> cut(const Picture& picture, SharedTiles& tiles, int64_t tileSize,
                                       const Rect& quadrant, TaskGroup& tasks, uint64_t maxPixels,
                                       const Abandoned* abandoned) {
  auto out = std::make_shared<Handover<Picture>>();
  tasks.Start([&picture, &tiles, tileSize, quadrant, maxPixels, abandoned, out] {
    QuadrantWorker worker(picture, tiles, tileSize, maxPixels, abandoned);
    out->Send(worker.Run(quadrant));
  });
  return out;
}

std::shared_ptr<Handover<Picture>> cutStyled(const StyledCut& job, size_t index,
                                             const Rect& quadrant, TaskGroup& tasks) {
  auto out = std::make_shared<Handover<Picture>>();
  tasks.Start([&job, index, quadrant, out] {
    StyledWorker worker(job, index);
    out->Send(worker.Run(quadrant));
  });
  return out;
}

std::shared_ptr<Handover<std::string>> combine(
    const Rect& bounds, const std::array<std::shared_ptr<Handover<Picture>>, 4>& quadrantCanvases,
    TaskGroup& tasks, MosaicText text, int scale, const Abandoned* abandoned) {
  auto out = std::make_shared<Handover<std::string>>();
  tasks.Start([bounds, quadrantCanvases, out, text, scale, abandoned] {
    std::array<Rect, 4> table = quadrants(bounds);
    for (Rect& quadrant : table) {
      quadrant = scaled(quadrant, scale);
    }
    Picture canvas(scaled(bounds, scale));
    std::array<Handover<Picture>*, 4> from{};
    for (size_t i = 0; i < 4; ++i) {
      from[i] = quadrantCanvases[i].get();
    }
    std::minstd_rand random(std::random_device{}());
    // Each quadrant is copied on a thread of its own as it arrives; joining
    // them all is the wait for the last copy.
    std::vector<std::thread> copying;
    copying.reserve(4);
    std::array<bool, 4> received{};
    while (!std::all_of(received.begin(), received.end(), [](bool r) { return r; })) {
      auto [i, quadrant] = ReceiveAny(from, random);
      received[i] = true;
      const Point joinedAt{table[i].x0, table[i].y0};
      auto q = std::make_shared<const Picture>(std::move(quadrant));
      auto copy = [&canvas, joinedAt, q] { DrawCopy(canvas, q->Bounds(), *q, joinedAt); };
      try {
        copying.emplace_back(copy);
      } catch (const std::system_error&) {
        // No thread to spare: copy here instead; the result is the same.
        copy();
      }
    }
    for (std::thread& t : copying) {
      t.join();
    }
    if (isAbandoned(abandoned)) {
      out->Send(std::string());  // not encoded: nobody would see it
      return;
    }
    out->Send(text == MosaicText::kJpeg ? encodeJpeg(canvas) : encodeBase64Jpeg(canvas));
  });
  return out;
}

}  // namespace mosaic
