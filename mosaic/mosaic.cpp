#include "mosaic/mosaic.hpp"

#include <malloc.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <optional>
#include <system_error>
#include <vector>

#include "base/elapsed.hpp"
#include "mosaic/base64.hpp"
#include "mosaic/job_pool.hpp"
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
base::Result<Reservation, MosaicError> admit(const JpegHeader& header, int64_t tileSize,
                                             const MosaicLook& look, const MosaicOptions& options) {
  if (options.budget == nullptr) {
    return Reservation();
  }
  const auto width = static_cast<uint64_t>(header.width);
  const auto height = static_cast<uint64_t>(header.height);
  uint64_t bytes = MosaicJobBytes(width, height, header.bytes.size());
  if (!look.Plain()) {
    const uint64_t repeats =
        look.repeatDistance
            ? RepeatGrid::BytesFor(quadrants(Rect{0, 0, header.width, header.height}), tileSize)
            : 0;
    bytes = ScaledMosaicJobBytes(width, height, header.bytes.size(), look.scale, repeats);
  }
  auto room = options.budget->Acquire(bytes, options.queueTimeout);
  if (!room.ok()) {
    return BusyError(options.queueTimeout);
  }
  return std::move(*room);
}

// A scaled output must stay within the pixel bound, as the picture does.
std::optional<MosaicError> outputTooLarge(const JpegHeader& header, const MosaicLook& look,
                                          uint64_t maxPixels) {
  const auto scale = static_cast<uint64_t>(look.scale);
  const uint64_t width = static_cast<uint64_t>(header.width) * scale;
  const uint64_t height = static_cast<uint64_t>(header.height) * scale;
  if (look.scale == 1 || width * height <= maxPixels) {
    return std::nullopt;
  }
  return MosaicError{MosaicError::Kind::kTooLarge,
                     "mosaic too large: " + std::to_string(width) + "x" + std::to_string(height) +
                         " pixels at output scale " + std::to_string(look.scale) + ", more than " +
                         std::to_string(maxPixels)};
}

// A tile size larger than the picture gives one block a quadrant whatever
// it is: refused, saying the largest size the picture takes.
std::optional<MosaicError> tileSizeTooLarge(const JpegHeader& header, int64_t tileSize) {
  const int64_t largest = std::max(header.width, header.height);
  if (tileSize <= largest) {
    return std::nullopt;
  }
  MosaicError error{MosaicError::Kind::kBadTileSize,
                    "tile size " + std::to_string(tileSize) + " is larger than the picture (" +
                        std::to_string(header.width) + "x" + std::to_string(header.height) +
                        " pixels): at most " + std::to_string(largest)};
  error.suggestedTileSize = largest;
  return error;
}

// "12.3 s" for a processor time.
std::string secondsText(std::chrono::microseconds t) {
  const double s = static_cast<double>(t.count()) / 1e6;
  char text[32];
  std::snprintf(text, sizeof text, s < 10 ? "%.1f s" : "%.0f s", s);
  return text;
}

// A job estimated beyond the processor-time bound is refused, naming the
// tile size that would fit.
std::optional<MosaicError> tooCostly(const JpegHeader& header, int64_t tileSize,
                                     const MosaicLook& look, const MosaicOptions& options) {
  if (options.maxCpu.count() == 0) {
    return std::nullopt;
  }
  const JobShape shape{static_cast<uint64_t>(header.width), static_cast<uint64_t>(header.height),
                       tileSize, look, TilesStatus().tiles};
  const std::chrono::microseconds bound = options.maxCpu;
  const std::chrono::microseconds cost = EstimatedCpu(shape);
  if (cost <= bound) {
    return std::nullopt;
  }
  const int64_t fits = SmallestAffordableTileSize(shape, bound);
  std::string message =
      "mosaic too costly: about " + secondsText(cost) + " of processor time for " +
      std::to_string(BlockCount(Rect{0, 0, header.width, header.height}, tileSize)) +
      " blocks, more than the " + secondsText(bound) + " allowed; ";
  message += fits > 0 ? "a tile size of " + std::to_string(fits) + " or more fits"
                      : "no tile size fits: choose a smaller output scale or picture";
  MosaicError error{MosaicError::Kind::kTooCostly, std::move(message)};
  error.suggestedTileSize = fits;
  return error;
}

// Processor time the calling thread has used: a quadrant worker's own, as
// each runs on a thread of its own.
std::chrono::microseconds threadCpu() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return std::chrono::microseconds(int64_t{t.tv_sec} * 1'000'000 + t.tv_nsec / 1000);
}

// The job stopped while it ran: a worker passed the processor-time bound.
MosaicError stoppedError(const JpegHeader& header, int64_t tileSize, const MosaicLook& look,
                         const MosaicOptions& options) {
  const JobShape shape{static_cast<uint64_t>(header.width), static_cast<uint64_t>(header.height),
                       tileSize, look, TilesStatus().tiles};
  const int64_t largest = std::max(header.width, header.height);
  const int64_t fits =
      std::min(largest, std::max(SmallestAffordableTileSize(shape, options.maxWorkerCpu),
                                 tileSize > largest / 2 ? largest : tileSize * 2));
  MosaicError error{MosaicError::Kind::kTooCostly,
                    "mosaic stopped: it took more than the " + secondsText(options.maxWorkerCpu) +
                        " of processor time allowed; try a tile size of " + std::to_string(fits) +
                        " or more"};
  error.suggestedTileSize = fits;
  return error;
}

MosaicError abandonedError() {
  return MosaicError{MosaicError::Kind::kAbandoned, "abandoned: the mosaic is no longer wanted"};
}

// The width a tile needs to be drawn at the look's scale.
int64_t drawSize(int64_t tileSize, const MosaicLook& look) {
  return tileSize > INT64_MAX / look.scale ? INT64_MAX : tileSize * look.scale;
}

// What a tile of each width is worth at tile size 1 and the look's scale.
std::vector<int> blockWidths(std::vector<int> widths, int scale) {
  for (int& w : widths) {
    w /= scale;
  }
  return widths;
}

// The request's tiles: those of TILESDB at least as wide as the tile size
// (resizing narrower ones to the tile size has no whole factor), from the
// cache when there is one.
TileCache::Use requestTiles(int64_t tileSize, int scale, const MosaicOptions& options) {
  if (options.tileCache != nullptr) {
    return options.tileCache->Acquire(tileSize, scale);
  }
  return TileCache::Use{SizeTiles::Make(TILESDB, tileSize, scale),
                        std::make_shared<const TilePixels>(), 0};
}

}  // namespace

base::Result<MosaicResult, MosaicError> MakeMosaic(Clock::time_point t0, base::Reader* upload,
                                                   int64_t tileSize, const MosaicOptions& options) {
  return MakeMosaic(t0, upload, tileSize, MosaicLook{}, options);
}

base::Result<MosaicResult, MosaicError> MakeMosaic(Clock::time_point t0, base::Reader* upload,
                                                   int64_t tileSize, const MosaicLook& look,
                                                   const MosaicOptions& options) {
  if (upload == nullptr) {
    return MosaicError{MosaicError::Kind::kUndecodable, "no picture uploaded"};
  }
  return MakeMosaic(t0, *upload, tileSize, look, options);
}

base::Result<MosaicResult, MosaicError> MakeMosaic(Clock::time_point t0, base::Reader& upload,
                                                   int64_t tileSize, const MosaicOptions& options) {
  return MakeMosaic(t0, upload, tileSize, MosaicLook{}, options);
}

namespace {

base::Result<MosaicResult, MosaicError> makeMosaic(Clock::time_point t0, base::Reader& upload,
                                                   int64_t tileSize, const MosaicLook& look,
                                                   const MosaicOptions& options) {
  if (tileSize < 1) {
    return MosaicError{MosaicError::Kind::kBadTileSize,
                       "tile size must be at least 1, got " + std::to_string(tileSize)};
  }
  if (auto problem = LookProblem(look)) {
    return MosaicError{MosaicError::Kind::kBadLook, std::move(*problem)};
  }
  Picture picture;
  JpegHeader shape;             // the picture's size, for a job stopped while it runs
  Reservation memory;           // held until the result is complete
  std::optional<JobScope> job;  // counted from admission until the result is complete
  {
    JpegDecoder decoder;
    auto header = decoder.ReadHeader(upload, options.maxPixels);
    if (!header.ok()) {
      return fromDecodeError(std::move(header.error()));
    }
    if (auto tooLarge = outputTooLarge(*header, look, options.maxPixels)) {
      return std::move(*tooLarge);
    }
    if (auto tooLarge = tileSizeTooLarge(*header, tileSize)) {
      return std::move(*tooLarge);
    }
    if (auto costly = tooCostly(*header, tileSize, look, options)) {
      return std::move(*costly);
    }
    auto admitted = admit(*header, tileSize, look, options);
    if (!admitted.ok()) {
      return std::move(admitted.error());
    }
    memory = std::move(*admitted);
    shape = JpegHeader{header->width, header->height, {}};
    if (options.abandoned && options.abandoned()) {
      return abandonedError();  // while it waited for room
    }
    job.emplace();
    auto decoded = decoder.DecodeUpright(header->bytes, picture, options.maxPixels);
    if (!decoded.ok()) {
      return fromDecodeError(std::move(decoded.error()));
    }
  }
  const Rect bounds = picture.Bounds();
  MosaicSummary summary;
  const TilesDBStatus loaded = TilesStatus();
  summary.tilesLoading = loaded.loading;
  const TileCache::Use use = requestTiles(drawSize(tileSize, look), look.scale, options);
  SharedTiles tiles(use.tiles, use.pixels, use.room);
  // Matching in CIELAB searches the tiles' colours in that space.
  std::optional<NearestIndex> lab;
  if (look.matching == Matching::kLab) {
    lab.emplace(LabIndex(use.tiles->Index()));
    tiles.UseIndex(&*lab);
  }
  summary.tiles = tiles.Size();
  summary.tilesLoaded = std::max<uint64_t>(loaded.tiles, summary.tiles);
  summary.blocks = BlockCount(bounds, tileSize);
  summary.repeats = look.repeatDistance.has_value();
  std::optional<RepeatGrid> repeats;
  if (look.repeatDistance) {
    repeats.emplace(quadrants(bounds), tileSize, *look.repeatDistance);
  }
  // The workers stop when nobody waits for the mosaic, or once one of them
  // has used more processor time than the bound allows.
  std::atomic<bool> overCpu{false};
  const Abandoned stop = [&options, &overCpu] {
    if (options.abandoned && options.abandoned()) {
      return true;
    }
    if (options.maxWorkerCpu.count() > 0 && threadCpu() > options.maxWorkerCpu) {
      overCpu.store(true);
    }
    return overCpu.load();
  };
  const Abandoned* abandoned = &stop;
  const StyledCut styled{&picture,          &tiles,   repeats ? &*repeats : nullptr, tileSize, look,
                         options.maxPixels, abandoned};

  // Declared last so that it is destroyed first: every task has ended before
  // the picture and the tiles they read go away.
  TaskGroup tasks;
  std::array<std::shared_ptr<Handover<Picture>>, 4> canvases;
  std::shared_ptr<Handover<std::string>> combined;
  try {
    const std::array<Rect, 4> table = quadrants(bounds);
    for (size_t i = 0; i < 4; ++i) {
      canvases[i] = look.Plain() ? cut(picture, tiles, tileSize, table[i], tasks, options.maxPixels,
                                       abandoned)
                                 : cutStyled(styled, i, table[i], tasks);
    }
    combined =
        combine(bounds, canvases, tasks, options.keepJpeg ? MosaicText::kJpeg : MosaicText::kBase64,
                look.scale, abandoned);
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
  if (options.keepJpeg) {
    result.mosaicJpeg = combined->Receive();
    if (options.inlineMosaic) {
      result.mosaic = Base64Encode(result.mosaicJpeg);
    }
  } else {
    result.mosaic = combined->Receive();
  }
  result.duration = base::ElapsedText(t1 - t0) + " ";
  result.width = bounds.Width() * look.scale;
  result.height = bounds.Height() * look.scale;
  summary.filled = tiles.Placed();
  for (const int w : use.tiles->Widths()) {
    summary.widestTile = std::max(summary.widestTile, w);
  }
  if (summary.TilesRanOut()) {
    summary.fillingTileSize =
        SmallestFillingTileSize(bounds, blockWidths(use.tiles->Widths(), look.scale));
  }
  result.summary = summary;
  if (options.tileCache != nullptr) {
    tasks.JoinAll();  // every worker has handed over its decoded tiles
    options.tileCache->Keep(use, tiles.Fresh());
  }
  if (overCpu.load()) {
    return stoppedError(shape, tileSize, look, options);
  }
  if (options.abandoned && options.abandoned()) {
    return abandonedError();  // the mosaic may be unfinished: nobody sees it
  }
  return result;
}

}  // namespace

base::Result<MosaicResult, MosaicError> MakeMosaic(Clock::time_point t0, base::Reader& upload,
                                                   int64_t tileSize, const MosaicLook& look,
                                                   const MosaicOptions& options) {
  auto made = makeMosaic(t0, upload, tileSize, look, options);
  if (!made.ok()) {
    // A refused or broken picture's buffers are freed by now; what the
    // allocator keeps of them goes back to the system, so that refusals
    // leave no memory behind.
    malloc_trim(0);
  }
  return made;
}

}  // namespace mosaic
