#pragma once
// MakeMosaic: an uploaded JPEG picture and a tile size in; the picture
// re-encoded ("original"), its mosaic ("mosaic"), both Base64 JPEG, and the
// time taken ("duration") out. Every block of the picture gets the remaining
// tile whose average colour is nearest to the block's top-left pixel, taken
// from a per-request copy of TILESDB, so that no tile is placed twice.
//
// The upload is turned the right way up first when its EXIF orientation says
// so; everything after (the original, the blocks) works on the turned picture.
//
// Every check happens before any task starts: a tile size below 1 or larger
// than the picture, a missing, empty or undecodable upload, a picture larger
// than the pixel bound and a job estimated beyond the processor-time bound
// come back as a MosaicError. Tile failures while the mosaic is built are printed
// and leave their blocks black.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "base/reader.hpp"
#include "base/result.hpp"
#include "mosaic/budget.hpp"
#include "mosaic/cost.hpp"
#include "mosaic/jpeg.hpp"
#include "mosaic/look.hpp"
#include "mosaic/summary.hpp"
#include "mosaic/tile_cache.hpp"

namespace mosaic {

using Clock = std::chrono::steady_clock;

struct MosaicResult {
  std::string original;    // Base64 of the upload re-encoded as JPEG at quality 75
  std::string mosaic;      // Base64 of the mosaic as JPEG at quality 75 (see inlineMosaic)
  std::string mosaicJpeg;  // the mosaic's JPEG itself, with MosaicOptions::keepJpeg
  int width = 0;           // of the mosaic, in pixels
  int height = 0;
  std::string duration;   // elapsed-time text of t1 - t0, then one space
  MosaicSummary summary;  // blocks, blocks filled, tiles, and a tile size that fills them all
};

// The engine's form of a base::Error: its kind is the code callers branch
// on, named for the answer it leads to (kBadTileSize, kUndecodable and
// kBadLook are base's kInvalid, kTooLarge is kTooLarge, kBusy and kInternal
// kFailed), with the wait that kBusy advises.
struct MosaicError {
  enum class Kind {
    kBadTileSize,  // below 1: a client error (400)
    kUndecodable,  // missing, empty or not a decodable JPEG: a client error (400)
    kTooLarge,     // more pixels (or bytes) than the bound: 413
    kInternal,     // a task could not be started: 500
    kBusy,         // no room in the memory budget within the wait: 503, try again later
    kBadLook,      // a look outside its ranges: a client error (400)
    kTooCostly,    // more processor time than the bound, by the estimate: 413
    kAbandoned,    // no longer wanted (MosaicOptions::abandoned): nobody to answer
  };
  Kind kind = Kind::kInternal;
  std::string message;
  std::chrono::seconds retryAfter{0};  // kBusy: when trying again may find room
  // kTooCostly: the smallest tile size within the bound (0: none is);
  // kBadTileSize for a tile size larger than the picture: the largest
  // tile size the picture takes.
  int64_t suggestedTileSize = 0;
};

struct MosaicOptions {
  // Pictures and tiles with more pixels are refused (see MaxPixels).
  uint64_t maxPixels = MaxPixels();
  // Every job reserves its memory here before it decodes the picture
  // (mosaic/budget.hpp); null admits every job at once.
  MemoryBudget* budget = &JobBudget();
  // How long a job waits for room before it is refused as kBusy.
  std::chrono::milliseconds queueTimeout = QueueTimeout();
  // Tile sets and decoded tiles kept from earlier mosaics
  // (mosaic/tile_cache.hpp); null builds and decodes everything afresh.
  TileCache* tileCache = &ProcessTileCache();
  // Also hand back the mosaic's JPEG bytes (for a download of its own).
  bool keepJpeg = false;
  // Whether `mosaic` carries the Base64 text; a large output can go without.
  bool inlineMosaic = true;
  // Jobs estimated to take more processor time are refused as kTooCostly
  // before they start (mosaic/cost.hpp); 0 for no bound.
  std::chrono::milliseconds maxCpu = MaxJobCpu();
  // While the job runs, no quadrant worker may use more processor time
  // than this (the estimate is an estimate): one that does stops them all,
  // and the job is kTooCostly. 0 for no bound.
  std::chrono::microseconds maxWorkerCpu = MaxJobCpu();
  // Asked before the picture is decoded, by the workers at each row of
  // blocks and before the mosaic is encoded: true when nobody waits for the
  // mosaic any more (its client has gone); the job then stops and is
  // kAbandoned. Empty: always wanted.
  std::function<bool()> abandoned = {};
};

// Builds the mosaic; returns when it is complete. `t0` is the clock reading
// taken before the upload was opened; "duration" covers any wait for room in
// the memory budget, decoding, copying the tile database, starting the tasks
// and encoding the original, but not the wait for the mosaic. The stream is
// read to its end and not closed. Tiles narrower than the tile size are left
// out of the per-request copy.
base::Result<MosaicResult, MosaicError> MakeMosaic(Clock::time_point t0, base::Reader& upload,
                                                   int64_t tileSize,
                                                   const MosaicOptions& options = {});
// The same with a look of its own (mosaic/look.hpp); the default look gives
// the mosaic above, made the same way. A look outside its ranges is a
// kBadLook error, an output of more pixels than the bound kTooLarge.
base::Result<MosaicResult, MosaicError> MakeMosaic(Clock::time_point t0, base::Reader& upload,
                                                   int64_t tileSize, const MosaicLook& look,
                                                   const MosaicOptions& options = {});
// The same; a null upload (no file in the form) is a kUndecodable error.
base::Result<MosaicResult, MosaicError> MakeMosaic(Clock::time_point t0, base::Reader* upload,
                                                   int64_t tileSize,
                                                   const MosaicOptions& options = {});
base::Result<MosaicResult, MosaicError> MakeMosaic(Clock::time_point t0, base::Reader* upload,
                                                   int64_t tileSize, const MosaicLook& look,
                                                   const MosaicOptions& options = {});

}  // namespace mosaic
