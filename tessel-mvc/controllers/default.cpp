#include "controllers/default.hpp"

#include <memory>
#include <string>

#include "base/numbers.hpp"
#include "mosaic/mosaic.hpp"
#include "mosaic/tiles.hpp"

namespace controllers {
namespace {

// A short plain-text answer for an upload the mosaic cannot be made from.
void refuse(cairn::Context& ctx, int status, const std::string& message) {
  ctx.Answer(status, "text/plain; charset=utf-8", message + "\n");
}

int statusFor(mosaic::MosaicError::Kind kind) {
  switch (kind) {
    case mosaic::MosaicError::Kind::kBadTileSize:
    case mosaic::MosaicError::Kind::kBadLook:
    case mosaic::MosaicError::Kind::kUndecodable:
      return 400;
    case mosaic::MosaicError::Kind::kTooLarge:
      return 413;
    case mosaic::MosaicError::Kind::kBusy:
      return 503;
    case mosaic::MosaicError::Kind::kInternal:
      break;
  }
  return 500;
}

// Beside the three result texts, what happened to the picture's blocks, so
// that the page can say why some stayed black and what to try instead.
void addSummary(cairn::DataMap& data, const mosaic::MosaicSummary& summary) {
  const auto count = [](uint64_t n) { return json::Value::Int(static_cast<int64_t>(n)); };
  data["blocks"] = count(summary.blocks);
  data["filled"] = count(summary.filled);
  data["unfilled"] = count(summary.blocks - summary.filled);
  data["tiles"] = count(summary.tiles);
  data["tiles_loading"] = json::Value::Bool(summary.tilesLoading);
  data["ran_out"] = json::Value::Bool(summary.TilesRanOut());
  data["filling_tile_size"] = json::Value::Int(summary.fillingTileSize);
}

}  // namespace

// The upload page says how many tiles there are to build from, and whether
// more are still being loaded.
void MainController::Get() {
  const mosaic::TilesDBStatus tiles = mosaic::TilesStatus();
  Data["tiles_loaded"] = json::Value::Int(static_cast<int64_t>(tiles.tiles));
  Data["tiles_loading"] = json::Value::Bool(tiles.loading);
  TplName = "upload.html";
}

void MainController::Post() {
  const auto t0 = mosaic::Clock::now();
  // A form without the file gives no reader; MakeMosaic refuses that, like an
  // undecodable picture or a tile size below 1, before any work starts.
  std::unique_ptr<base::Reader> upload;
  if (auto opened = OpenFile("image"); opened.ok()) {
    upload = std::move(*opened);
  }
  const int64_t tileSize = base::SaturatingParseInt64(GetString("tile_size"));
  auto made = mosaic::MakeMosaic(t0, upload.get(), tileSize);
  upload.reset();
  if (!made) {
    if (made.error().kind == mosaic::MosaicError::Kind::kBusy) {
      // Too many mosaics in flight for the memory budget: come back later.
      Ctx().Response().Header().Set("Retry-After", std::to_string(made.error().retryAfter.count()));
    }
    refuse(Ctx(), statusFor(made.error().kind), "cannot make a mosaic: " + made.error().message);
    return;
  }
  Data["original"] = json::Value::String(std::move(made->original));
  Data["mosaic"] = json::Value::String(std::move(made->mosaic));
  Data["duration"] = json::Value::String(std::move(made->duration));
  addSummary(Data, made->summary);
  TplName = "results.html";
}

}  // namespace controllers
