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

}  // namespace tessel
