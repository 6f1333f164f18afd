#include "mosaic/pipeline.hpp"

#include <algorithm>
#include <climits>
#include <random>

#include "mosaic/base64.hpp"
#include "mosaic/file_reader.hpp"
#include "mosaic/jpeg.hpp"
#include "mosaic/matching.hpp"
#include "mosaic/print.hpp"

namespace mosaic {

SharedTiles::SharedTiles(TileDB db) : db_(std::move(db)) {
  // Build the colour index now, outside the lock the workers share.
  db_.PrepareIndex();
}

std::string SharedTiles::Nearest(const Color& target) {
  std::lock_guard lock(mu_);
  return mosaic::Nearest(target, db_);
}

size_t SharedTiles::Size() {
  std::lock_guard lock(mu_);
  return db_.Size();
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

// The next block coordinate after `at`, or `end` when the next block would
// start at or past it; never overflows, whatever the tile size.
int nextBlock(int at, int64_t tileSize, int end) {
  return tileSize >= int64_t{end} - at ? end : static_cast<int>(at + tileSize);
}

// Fills the quadrant's blocks; reuses one decoder and tile buffer throughout.
class QuadrantWorker {
 public:
  QuadrantWorker(const Picture& picture, SharedTiles& tiles, int64_t tileSize, uint64_t maxPixels)
      : picture_(picture), tiles_(tiles), tileSize_(tileSize), maxPixels_(maxPixels) {}

  Picture Run(const Rect& quadrant) {
    Picture canvas(quadrant);
    for (int y = quadrant.y0; y < quadrant.y1; y = nextBlock(y, tileSize_, quadrant.y1)) {
      for (int x = quadrant.x0; x < quadrant.x1; x = nextBlock(x, tileSize_, quadrant.x1)) {
        placeBlock(canvas, x, y);
      }
    }
    return canvas;
  }

 private:
  void placeBlock(Picture& canvas, int x, int y) {
    const uint8_t* p = picture_.At(x, y);
    const Color target{p[0] * 257.0, p[1] * 257.0, p[2] * 257.0};
    const std::string path = tiles_.Nearest(target);
    auto file = path.empty() ? base::Result<FileReader>(base::Error{}) : FileReader::Open(path);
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
    const Rect& b = canvas.Bounds();
    const Rect tileBounds{x, y, nextBlock(x, tileSize_, b.x1), nextBlock(y, tileSize_, b.y1)};
    DrawCopy(canvas, tileBounds, tile_, Point{0, 0});
    tiles_.CountPlaced();
  }

  const Picture& picture_;
  SharedTiles& tiles_;
  const int64_t tileSize_;
  const uint64_t maxPixels_;
  JpegDecoder decoder_;
  Picture tile_;  // the placed part of the current tile
};

std::string encodeBase64Jpeg(const Picture& picture) {
  // Encoding a picture that came from the decoder does not fail; should it,
  // the text stays empty.
  auto jpeg = EncodeJpeg(picture);
  return jpeg.ok() ? Base64Encode(*jpeg) : std::string();
}

}  // namespace

std::shared_ptr<Handover<Picture>> cut(const Picture& picture, SharedTiles& tiles, int64_t tileSize,
                                       const Rect& quadrant, TaskGroup& tasks, uint64_t maxPixels) {
  auto out = std::make_shared<Handover<Picture>>();
  tasks.Start([&picture, &tiles, tileSize, quadrant, maxPixels, out] {
    QuadrantWorker worker(picture, tiles, tileSize, maxPixels);
    out->Send(worker.Run(quadrant));
  });
  return out;
}

std::shared_ptr<Handover<std::string>> combine(
    const Rect& bounds, const std::array<std::shared_ptr<Handover<Picture>>, 4>& quadrantCanvases,
    TaskGroup& tasks) {
  auto out = std::make_shared<Handover<std::string>>();
  tasks.Start([bounds, quadrantCanvases, out] {
    const std::array<Rect, 4> table = quadrants(bounds);
    Picture canvas(bounds);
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
    out->Send(encodeBase64Jpeg(canvas));
  });
  return out;
}

}  // namespace mosaic
