#include "controllers/default.hpp"

#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "base/numbers.hpp"
#include "mosaic/job_pool.hpp"
#include "mosaic/mosaic.hpp"
#include "mosaic/tiles.hpp"
#include "tessel-common/kept_mosaics.hpp"
#include "tessel-common/look_form.hpp"
#include "tessel-common/refusal_page.hpp"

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
    case mosaic::MosaicError::Kind::kTooCostly:
      return 413;
    case mosaic::MosaicError::Kind::kBusy:
    case mosaic::MosaicError::Kind::kAbandoned:  // the client has gone: for the log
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
  data["tiles_loaded"] = count(summary.tilesLoaded);
  data["tiles_narrower"] = json::Value::Bool(summary.tilesLoaded != summary.tiles);
  data["tiles_loading"] = json::Value::Bool(summary.tilesLoading);
  data["ran_out"] = json::Value::Bool(summary.TilesRanOut());
  data["filling_tile_size"] = json::Value::Int(summary.fillingTileSize);
}

// When the tiles were too narrow or too few: how wide they are and what
// would work, with links that keep the other options.
void addAdvice(cairn::DataMap& data, const tessel::TileAdvice& advice, int64_t tileSize,
               const mosaic::MosaicLook& look) {
  data["none_wide_enough"] = json::Value::Bool(advice.noneWideEnough);
  data["needed_width"] = json::Value::Int(advice.neededWidth);
  data["widest_tile"] = json::Value::Int(advice.widestTile);
  data["tile_size"] = json::Value::Int(tileSize);
  data["scale"] = json::Value::Int(look.scale);
  data["working_tile_size"] = json::Value::Int(advice.workingTileSize);
  data["working_scale"] = json::Value::Int(advice.workingScale);
  data["retry"] = json::Value::String(advice.retry);
  data["retry_scale"] = json::Value::String(advice.retryScale);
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
  auto look = tessel::ParseLook([this](std::string_view name) { return GetString(name); });
  if (!look.ok()) {
    refuse(Ctx(), 400, "cannot make a mosaic: " + look.error());
    return;
  }
  look_ = *look;
  tileSize_ = tileSize;
  mosaic::MosaicJob job{t0, std::move(upload), tileSize, *look, {}};
  job.options.keepJpeg = true;
  // A large output goes by its link only, not inline in the page as well.
  job.options.inlineMosaic = look->scale == 1;
  // Behind HAProxy the link names the server that keeps the mosaic.
  std::string instance(Request().headers.Get(tessel::kInstanceHeader));
  cairn::Later later = Defer();
  // A client that closes its connection meanwhile frees the worker.
  Ctx().Response().WatchForClose();
  job.options.abandoned = [later] { return later.ClientGone(); };
  mosaic::RunMosaic(mosaic::MosaicJobPool(), std::move(job),
                    [this, later, instance = std::move(instance)](auto made) mutable {
                      // Kept (or put inline) here, off the loop.
                      tessel::Offered offered;
                      if (made) {
                        offered =
                            tessel::OfferMosaic(tessel::ProcessKeptMosaics(), *made, instance);
                      }
                      auto result = std::make_shared<std::pair<decltype(made), tessel::Offered>>(
                          std::move(made), std::move(offered));
                      boost::asio::post(later.Loop(), [this, later, result]() mutable {
                        later.Finish([this, result] {
                          answer(std::move(result->first), std::move(result->second));
                        });
                      });
                    });
}

void MainController::answer(base::Result<mosaic::MosaicResult, mosaic::MosaicError> made,
                            tessel::Offered offered) {
  if (!made) {
    if (tessel::HasRefusalPage(made.error())) {
      const tessel::RefusalPage page = tessel::MakeRefusalPage(made.error(), look_);
      Ctx().Answer(page.status, "text/html; charset=utf-8", page.html);
      return;
    }
    if (made.error().kind == mosaic::MosaicError::Kind::kBusy) {
      // Too many mosaics in flight for the memory budget: come back later.
      Ctx().Response().Header().Set("Retry-After", std::to_string(made.error().retryAfter.count()));
    }
    refuse(Ctx(), statusFor(made.error().kind), "cannot make a mosaic: " + made.error().message);
    return;
  }
  Data["download"] = json::Value::String(std::move(offered.download));
  Data["inline"] = json::Value::Bool(offered.inlined);
  Data["shown"] = json::Value::Bool(offered.shown);
  Data["not_kept"] = json::Value::String(std::move(offered.notKept));
  Data["width"] = json::Value::Int(made->width);
  Data["height"] = json::Value::Int(made->height);
  Data["original"] = json::Value::String(std::move(made->original));
  Data["mosaic"] = json::Value::String(std::move(made->mosaic));
  Data["duration"] = json::Value::String(std::move(made->duration));
  addSummary(Data, made->summary);
  addAdvice(Data, tessel::AdviseTiles(made->summary, tileSize_, look_), tileSize_, look_);
  TplName = "results.html";
}

void DownloadController::Get() {
  auto& kept = tessel::ProcessKeptMosaics();
  const auto found = kept.FindLinked(Param(":link"), Param(":file"));
  if (found.state != tessel::KeptMosaics::State::kHeld) {
    const tessel::MissingPage page = tessel::MissingMosaicPage(found.state, kept.KeepFor());
    Ctx().Answer(page.status, "text/html; charset=utf-8", page.html);
    return;
  }
  Ctx().Response().Header().Set("Content-Disposition", "inline; filename=\"mosaic.jpg\"");
  Ctx().Response().Header().Set("Cache-Control",
                                "private, max-age=" + std::to_string(kept.KeepFor().count()));
  Ctx().Response().Header().Set("Content-Type", "image/jpeg");
  // Every download of the mosaic sends from the one kept buffer.
  Ctx().Response().SendShared(found.jpeg);
}

// HEAD is answered as GET is; the core leaves the body out.
void DownloadController::Head() {
  Get();
}

}  // namespace controllers
