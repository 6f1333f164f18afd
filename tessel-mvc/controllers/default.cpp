#include "controllers/default.hpp"

#include <memory>
#include <string>

#include "base/numbers.hpp"
#include "mosaic/mosaic.hpp"

namespace controllers {
namespace {

// A short plain-text answer for an upload the mosaic cannot be made from.
void refuse(cairn::Context& ctx, int status, const std::string& message) {
  ctx.Answer(status, "text/plain; charset=utf-8", message + "\n");
}

int statusFor(mosaic::MosaicError::Kind kind) {
  switch (kind) {
    case mosaic::MosaicError::Kind::kBadTileSize:
    case mosaic::MosaicError::Kind::kUndecodable:
      return 400;
    case mosaic::MosaicError::Kind::kTooLarge:
      return 413;
    case mosaic::MosaicError::Kind::kInternal:
      break;
  }
  return 500;
}

}  // namespace

void MainController::Get() {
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
    refuse(Ctx(), statusFor(made.error().kind), "cannot make a mosaic: " + made.error().message);
    return;
  }
  Data["original"] = json::Value::String(std::move(made->original));
  Data["mosaic"] = json::Value::String(std::move(made->mosaic));
  Data["duration"] = json::Value::String(std::move(made->duration));
  TplName = "results.html";
}

}  // namespace controllers
