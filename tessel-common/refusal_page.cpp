#include "tessel-common/refusal_page.hpp"

#include "web/html.hpp"

namespace tessel {
namespace {

std::string escaped(std::string_view text) {
  std::string out;
  web::AppendHtmlEscaped(out, text);
  return out;
}

}  // namespace

std::string FormLink(int64_t tileSize, const mosaic::MosaicLook& look) {
  std::string link = "/?tile_size=" + std::to_string(tileSize);
  if (look.scale != 1) {
    link += "&scale=" + std::to_string(look.scale);
  }
  if (look.repeatDistance) {
    link += "&repeat_distance=" + std::to_string(*look.repeatDistance);
  }
  if (look.matching == mosaic::Matching::kAverage) {
    link += "&matching=average";
  } else if (look.matching == mosaic::Matching::kLab) {
    link += "&matching=lab";
  }
  if (look.blendPercent != 0) {
    link += "&blend=" + std::to_string(look.blendPercent);
  }
  return link;
}

bool HasRefusalPage(const mosaic::MosaicError& error) {
  using Kind = mosaic::MosaicError::Kind;
  return error.kind == Kind::kTooCostly ||
         (error.kind == Kind::kBadTileSize && error.suggestedTileSize > 0);
}

RefusalPage MakeRefusalPage(const mosaic::MosaicError& error, const mosaic::MosaicLook& look) {
  const bool costly = error.kind == mosaic::MosaicError::Kind::kTooCostly;
  const std::string title = costly ? "This mosaic would take too long to make"
                                   : "The tile size is larger than the picture";
  std::string advice;
  if (error.suggestedTileSize > 0) {
    const std::string size = std::to_string(error.suggestedTileSize);
    advice = "<p><a id=\"retry\" href=\"" + escaped(FormLink(error.suggestedTileSize, look)) +
             "\">Try again with tile size " + size + "</a> (the other options kept).</p>\n";
  } else {
    advice = "<p><a id=\"retry\" href=\"" + escaped(FormLink(20, mosaic::MosaicLook{})) +
             "\">Try again with the plain mosaic</a>.</p>\n";
  }
  std::string html =
      "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n<title>" +
      title +
      "</title>\n<style>body { font: 16px/1.5 system-ui, sans-serif; background: #f3f4f7; "
      "color: #1d2330; } main { max-width: 38rem; margin: 4rem auto; padding: 2rem; "
      "background: #fff; border-radius: 12px; } a { font-weight: 600; }</style>\n"
      "</head>\n<body>\n<main>\n<h1 id=\"refused\">" +
      title + "</h1>\n<p id=\"reason\">" + escaped(error.message) + ".</p>\n" + advice +
      "<p><a id=\"back\" href=\"/\">Back to the form</a></p>\n</main>\n</body>\n</html>\n";
  return RefusalPage{costly ? 413 : 400, std::move(html)};
}

TileAdvice AdviseTiles(const mosaic::MosaicSummary& summary, int64_t tileSize,
                       const mosaic::MosaicLook& look) {
  TileAdvice advice;
  advice.widestTile = summary.widestTile;
  advice.neededWidth = tileSize > INT64_MAX / look.scale ? INT64_MAX : tileSize * look.scale;
  advice.noneWideEnough = summary.tiles == 0 && summary.tilesLoaded > 0;
  if (advice.noneWideEnough) {
    // Tiles take part up to the widest tile over the scale; without repeats
    // the size that fills the picture is better still.
    const int64_t widestSize = summary.widestTile / look.scale;
    advice.workingTileSize = summary.fillingTileSize > 0 ? summary.fillingTileSize : widestSize;
    for (int scale = look.scale - 1; scale >= 1 && advice.workingScale == 0; --scale) {
      if (tileSize <= summary.widestTile / scale) {
        advice.workingScale = scale;
      }
    }
  } else if (summary.TilesRanOut()) {
    advice.workingTileSize = summary.fillingTileSize;
  }
  if (advice.workingTileSize > 0) {
    advice.retry = FormLink(advice.workingTileSize, look);
  }
  if (advice.workingScale > 0) {
    mosaic::MosaicLook smaller = look;
    smaller.scale = advice.workingScale;
    advice.retryScale = FormLink(tileSize, smaller);
  }
  return advice;
}

}  // namespace tessel
