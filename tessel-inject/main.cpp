// tessel-inject: a JPEG picture and a tile size are uploaded through a form;
// the answer page shows the picture and its mosaic built from the tiles.
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "admin/admin.hpp"
#include "base/settings.hpp"
#include "http/answers.hpp"
#include "mosaic/job_pool.hpp"
#include "mosaic/mosaic.hpp"
#include "mosaic/tiles.hpp"
#include "tessel-common/admin_reports.hpp"
#include "tessel-common/kept_mosaics.hpp"
#include "tessel-common/refusal_page.hpp"
#include "upload_form.hpp"
#include "varnel/app.hpp"
#include "varnel/binding.hpp"
#include "varnel/console.hpp"
#include "varnel/env.hpp"
#include "varnel/render.hpp"
#include "varnel/stages.hpp"
#include "web/multipart.hpp"

namespace {

using tessel::UploadForm;

// The upload page says how many tiles there are to build from, and whether
// more are still being loaded.
void upload(varnel::Context& ctx) {
  const mosaic::TilesDBStatus tiles = mosaic::TilesStatus();
  web::Value::Map data;
  data.emplace("tiles_loaded", web::Value(tiles.tiles));
  data.emplace("tiles_loading", web::Value(tiles.loading));
  ctx.Get<varnel::Render>().HTML(200, "upload", web::Value(std::move(data)));
}

// Beside the three result texts, what happened to the picture's blocks, so
// that the page can say why some stayed black and what to try instead.
void addSummary(web::Value::Map& results, const mosaic::MosaicSummary& summary) {
  results.emplace("blocks", web::Value(summary.blocks));
  results.emplace("filled", web::Value(summary.filled));
  results.emplace("unfilled", web::Value(summary.blocks - summary.filled));
  results.emplace("tiles", web::Value(summary.tiles));
  results.emplace("tiles_loaded", web::Value(summary.tilesLoaded));
  results.emplace("tiles_narrower", web::Value(summary.tilesLoaded != summary.tiles));
  results.emplace("tiles_loading", web::Value(summary.tilesLoading));
  results.emplace("ran_out", web::Value(summary.TilesRanOut()));
  results.emplace("filling_tile_size", web::Value(summary.fillingTileSize));
}

// When the tiles were too narrow or too few: how wide they are and what
// would work, with links that keep the other options.
void addAdvice(web::Value::Map& results, const tessel::TileAdvice& advice, int64_t tileSize,
               const mosaic::MosaicLook& look) {
  results.emplace("none_wide_enough", web::Value(advice.noneWideEnough));
  results.emplace("needed_width", web::Value(advice.neededWidth));
  results.emplace("widest_tile", web::Value(advice.widestTile));
  results.emplace("tile_size", web::Value(tileSize));
  results.emplace("scale", web::Value(look.scale));
  results.emplace("working_tile_size", web::Value(advice.workingTileSize));
  results.emplace("working_scale", web::Value(advice.workingScale));
  results.emplace("retry", web::Value(advice.retry));
  results.emplace("retry_scale", web::Value(advice.retryScale));
}

// A short plain-text answer for a request the mosaic cannot be made from.
void refuse(varnel::Context& ctx, int status, const std::string& message) {
  http::AnswerText(ctx.Response(), status, message + "\n");
}

// The answer once the mosaic is made (or refused), on the request's loop.
void answerMosaic(varnel::Context& ctx, const mosaic::MosaicLook& look,
                  base::Result<mosaic::MosaicResult, mosaic::MosaicError> made,
                  tessel::Offered offered) {
  if (!made) {
    const auto& error = made.error();
    if (tessel::HasRefusalPage(error)) {
      const tessel::RefusalPage page = tessel::MakeRefusalPage(error, look);
      ctx.Response().Header().Set("Content-Type", "text/html; charset=utf-8");
      ctx.Response().WriteHeader(page.status);
      ctx.Response().Write(page.html);
      return;
    }
    switch (error.kind) {
      case mosaic::MosaicError::Kind::kTooLarge:
      case mosaic::MosaicError::Kind::kTooCostly:
        refuse(ctx, 413, error.message);
        return;
      case mosaic::MosaicError::Kind::kBadTileSize:
      case mosaic::MosaicError::Kind::kBadLook:
        refuse(ctx, 400, error.message);
        return;
      case mosaic::MosaicError::Kind::kBusy:
        // Too many mosaics in flight for the memory budget: come back later.
        ctx.Response().Header().Set("Retry-After", std::to_string(error.retryAfter.count()));
        refuse(ctx, 503, error.message);
        return;
      case mosaic::MosaicError::Kind::kAbandoned:
        // The client has gone: the answer is for the log.
        refuse(ctx, 503, error.message);
        ctx.Response().CloseAfter();
        return;
      case mosaic::MosaicError::Kind::kUndecodable:
      case mosaic::MosaicError::Kind::kInternal:
        break;
    }
    varnel::Fail(error.message);
  }
  web::Value::Map results;
  results.emplace("download", web::Value(std::move(offered.download)));
  results.emplace("inline", web::Value(offered.inlined));
  results.emplace("shown", web::Value(offered.shown));
  results.emplace("not_kept", web::Value(std::move(offered.notKept)));
  results.emplace("width", web::Value(made->width));
  results.emplace("height", web::Value(made->height));
  results.emplace("original", web::Value(std::move(made->original)));
  results.emplace("mosaic", web::Value(std::move(made->mosaic)));
  results.emplace("duration", web::Value(std::move(made->duration)));
  addSummary(results, made->summary);
  const int64_t tileSize = ctx.Get<UploadForm>().TileSize;
  addAdvice(results, tessel::AdviseTiles(made->summary, tileSize, look), tileSize, look);
  ctx.Get<varnel::Render>().HTML(200, "results", web::Value(std::move(results)));
}

// The mosaic is made on the mosaic pool, not on the loop that received the
// upload; its answer comes back to that loop to be completed there.
void makeMosaic(varnel::Context& ctx) {
  const UploadForm& form = ctx.Get<UploadForm>();
  varnel::Print("f -> " + tessel::FormatForm(form));
  // The body has been read by the binding; the clock starts before the
  // upload is opened.
  const auto t0 = mosaic::Clock::now();
  if (!form.Image) {
    varnel::Fail("http: no such file: the form has no file part \"image\"");
  }
  auto upload = form.Image->Open();
  if (!upload) {
    varnel::Fail(upload.error().message);
  }
  // A tile size below 1 would never finish a row of blocks.
  if (form.TileSize < 1) {
    refuse(ctx, 400, "tile size must be a whole number of at least 1");
    return;
  }
  if (!form.LookError.empty()) {
    refuse(ctx, 400, form.LookError);
    return;
  }
  mosaic::MosaicJob job{t0, std::move(*upload), form.TileSize, form.Look, {}};
  job.options.keepJpeg = true;
  // A large output goes by its link only, not inline in the page as well.
  job.options.inlineMosaic = form.Look.scale == 1;
  // Behind HAProxy the link names the server that keeps the mosaic.
  std::string instance(ctx.Request().headers.Get(tessel::kInstanceHeader));
  varnel::Later later(ctx);
  // A client that closes its connection meanwhile frees the worker.
  ctx.Response().WatchForClose();
  job.options.abandoned = [later] { return later.ClientGone(); };
  const mosaic::MosaicLook look = form.Look;
  mosaic::RunMosaic(
      mosaic::MosaicJobPool(), std::move(job),
      [later, &ctx, look, instance = std::move(instance)](auto made) mutable {
        // Kept (or put inline) here, off the loop.
        tessel::Offered offered;
        if (made) {
          offered = tessel::OfferMosaic(tessel::ProcessKeptMosaics(), *made, instance);
        }
        auto result = std::make_shared<std::pair<decltype(made), tessel::Offered>>(
            std::move(made), std::move(offered));
        boost::asio::post(later.Loop(), [later, &ctx, look, result]() mutable {
          later.Continue([&ctx, look, result] {
            answerMosaic(ctx, look, std::move(result->first), std::move(result->second));
          });
        });
      });
}

// A kept mosaic at its own URL, as a JPEG file; a clear page once it has gone.
// Both routes of a link, with the instance's name and without.
void downloadMosaic(varnel::Context& ctx) {
  auto& kept = tessel::ProcessKeptMosaics();
  const auto found = kept.FindLinked(ctx.Param("link"), ctx.Param("file"));
  if (found.state != tessel::KeptMosaics::State::kHeld) {
    const tessel::MissingPage page = tessel::MissingMosaicPage(found.state, kept.KeepFor());
    ctx.Response().Header().Set("Content-Type", "text/html; charset=utf-8");
    ctx.Response().WriteHeader(page.status);
    ctx.Response().Write(page.html);
    return;
  }
  ctx.Response().Header().Set("Content-Type", "image/jpeg");
  ctx.Response().Header().Set("Content-Disposition", "inline; filename=\"mosaic.jpg\"");
  ctx.Response().Header().Set("Cache-Control",
                              "private, max-age=" + std::to_string(kept.KeepFor().count()));
  // Every download of the mosaic sends from the one kept buffer.
  ctx.Response().SendShared(found.jpeg);
}

}  // namespace

int main() {
  // Finished mosaics give their memory back to the system at once.
  mosaic::MapLargeBuffers();
  varnel::Env();
  if (auto settings = base::CheckSettings(base::kTesselInject); !settings) {
    std::fprintf(stderr, "%s\n", settings.error().message.c_str());
    return 1;
  }
  varnel::Print("Starting mosaic server ...");

  varnel::App app;
  auto admin = admin::Start(app, tessel::AddMosaicReports);
  if (!admin) {
    std::fprintf(stderr, "%s\n", admin.error().message.c_str());
    return 1;
  }
  // An upload is held in memory up to what the form reader keeps there
  // (10 MiB), past it in a temporary file.
  app.ServerOptions().bodyMemoryBytes = web::MultipartLimits{}.maxMemory;
  varnel::UseClassicStages(app, "public");
  auto templates = varnel::LoadTemplates({.directory = "templates", .extension = ".html"});
  if (!templates) {
    std::fprintf(stderr, "loading templates: %s\n", templates.error().message.c_str());
    return 1;
  }
  app.Use(varnel::Renderer(std::move(templates.value())));

  app.Routes().Get("/", upload);
  app.Routes().Post("/mosaic", varnel::MultipartForm<UploadForm>(tessel::BindUploadForm),
                    makeMosaic);
  // A link without and with the name of the instance that keeps it.
  app.Routes().Get("/mosaics/:link", downloadMosaic);
  app.Routes().Get("/mosaics/:link/:file", downloadMosaic);

  mosaic::CreateTilesDB();
  mosaic::StartTilesDB(mosaic::LoadMode::kFillExisting).detach();
  mosaic::MosaicJobPool();  // its threads start before the first upload
  varnel::Print("Mosaic server started.");

  const int status = app.Run();
  // Mosaics still being made answer to the server's loops: they finish (and
  // those waiting are dropped) while the loops still exist.
  mosaic::MosaicJobPool().Stop();
  return status;
}
