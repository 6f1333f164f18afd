#include "mosaic/mosaic.hpp"

#include <algorithm>
#include <optional>
#include <system_error>
#include <vector>

#include "base/elapsed.hpp"
#include "mosaic/base64.hpp"
#include "mosaic/jobs.hpp"
#include "mosaic/pipeline.hpp"
#include "mosaic/tile_cache.hpp"
#include "mosaic/tiles.hpp"

namespace mosaic {
namespace {

MosaicError fromDecodeError(DecodeError error) {
  const auto kind = error.kind == DecodeError::Kind::kTooLarge ? MosaicError::Kind::kTooLarge
                                                               : MosaicError::Kind::kUndecodable;
  return MosaicError{kind, std::move(error.message)};
}

// Reserves the job's memory before its picture is decoded; without room
// within the wait the job is refused, to be tried again later.
base::Result<Reservation, MosaicError> admit(const JpegHeader& header,
                                             const MosaicOptions& options) {
  if (options.budget == nullptr) {
    return Reservation();
  }
  const uint64_t bytes = MosaicJobBytes(static_cast<uint64_t>(header.width),
                                        static_cast<uint64_t>(header.height), header.bytes.size());
  auto room = options.budget->Acquire(bytes, options.queueTimeout);
  if (!room.ok()) {
    // Trying again after about as long as this job waited gives the jobs in
    // flight time to finish.
    const auto retryAfter = std::max(std::chrono::seconds(1),
                                     std::chrono::ceil<std::chrono::seconds>(options.queueTimeout));
    return MosaicError{MosaicError::Kind::kBusy,
                       "busy: no room for this mosaic within " +
                           base::ElapsedText(options.queueTimeout) + ", try again later",
                       retryAfter};
  }
  return std::move(*room);
}

// The request's tiles: those of TILESDB at least as wide as the tile size
// (resizing narrower ones to the tile size has no whole factor), from the
// cache when there is one.
TileCache::Use requestTiles(int64_t tileSize, const MosaicOptions& options) {
  if (options.tileCache != nullptr) {
    return options.tileCache->Acquire(tileSize);
  }
  return TileCache::Use{SizeTiles::Make(TILESDB, tileSize), std::make_shared<const TilePixels>(),
                        0};
}

}  // namespace

base::Result<MosaicResult, MosaicError> MakeMosaic(Clock::time_point t0, base::Reader* upload,
                                                   int64_t tileSize, const MosaicOptions& options) {
  if (upload == nullptr) {
    return MosaicError{MosaicError::Kind::kUndecodable, "no picture uploaded"};
  }
  return MakeMosaic(t0, *upload, tileSize, options);
}

base::Result<MosaicResult, MosaicError> MakeMosaic(Clock::time_point t0, base::Reader& upload,
                                                   int64_t tileSize, const MosaicOptions& options) {
  if (tileSize < 1) {
    return MosaicError{MosaicError::Kind::kBadTileSize,
                       "tile size must be at least 1, got " + std::to_string(tileSize)};
  }
  Picture picture;
  Reservation memory;           // held until the result is complete
  std::optional<JobScope> job;  // counted from admission until the result is complete
  {
    JpegDecoder decoder;
    auto header = decoder.ReadHeader(upload, options.maxPixels);
    if (!header.ok()) {
      return fromDecodeError(std::move(header.error()));
    }
    auto admitted = admit(*header, options);
    if (!admitted.ok()) {
      return std::move(admitted.error());
    }
    memory = std::move(*admitted);
    job.emplace();
    auto decoded = decoder.DecodeUpright(header->bytes, picture, options.maxPixels);
    if (!decoded.ok()) {
      return fromDecodeError(std::move(decoded.error()));
    }
  }
  const Rect bounds = picture.Bounds();
  MosaicSummary summary;
  summary.tilesLoading = TilesStatus().loading;
  const TileCache::Use use = requestTiles(tileSize, options);
  SharedTiles tiles(use.tiles, use.pixels, use.room);
  summary.tiles = tiles.Size();
  summary.blocks = BlockCount(bounds, tileSize);

  // Declared last so that it is destroyed first: every task has ended before
  // the picture and the tiles they read go away.
  TaskGroup tasks;
  std::array<std::shared_ptr<Handover<Picture>>, 4> canvases;
  std::shared_ptr<Handover<std::string>> combined;
  try {
    const std::array<Rect, 4> table = quadrants(bounds);
    for (size_t i = 0; i < 4; ++i) {
      canvases[i] = cut(picture, tiles, tileSize, table[i], tasks, options.maxPixels);
    }
    combined = combine(bounds, canvases, tasks);
  } catch (const std::system_error& e) {
    // Workers already started would wait for a combining task that never
    // comes: release them, then report.
    for (auto& canvas : canvases) {
      if (canvas) {
        canvas->Close();
      }
    }
    tasks.JoinAll();
    return MosaicError{MosaicError::Kind::kInternal,
                       std::string("cannot start the mosaic tasks: ") + e.what()};
  }

  MosaicResult result;
  {
    auto jpeg = EncodeJpeg(picture);
    if (jpeg.ok()) {
      result.original = Base64Encode(*jpeg);
    }
  }
  const Clock::time_point t1 = Clock::now();
  result.mosaic = combined->Receive();
  result.duration = base::ElapsedText(t1 - t0) + " ";
  summary.filled = tiles.Placed();
  if (summary.TilesRanOut()) {
    summary.fillingTileSize = SmallestFillingTileSize(bounds, use.tiles->Widths());
  }
  result.summary = summary;
  if (options.tileCache != nullptr) {
    tasks.JoinAll();  // every worker has handed over its decoded tiles
    options.tileCache->Keep(use, tiles.Fresh());
  }
  return result;
}

}  // namespace mosaic
