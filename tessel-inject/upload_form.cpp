#include "upload_form.hpp"

#include <cstdio>

#include "base/numbers.hpp"
#include "tessel-common/look_form.hpp"

namespace tessel {

void BindUploadForm(const web::Form& form, UploadForm& out) {
  std::string_view text = form.values.Get("tile_size");
  if (text.empty()) {
    text = "0";
  }
  out.TileSize = base::ParseInt64(text).value_or(0);
  if (const web::FilePart* image = form.File("image")) {
    out.Image = *image;
  } else {
    out.Image.reset();
  }
  auto look = ParseLook([&](std::string_view name) { return std::string(form.values.Get(name)); });
  out.Look = look.ok() ? *look : mosaic::MosaicLook{};
  out.LookError = look.ok() ? std::string() : std::move(look.error());
}

std::string FormatForm(const UploadForm& form) {
  std::string image = "<nil>";
  if (form.Image) {
    // The address of the part: tells parts apart in the log without
    // printing anything the client chose.
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%p", static_cast<const void*>(&*form.Image));
    image = buffer;
  }
  return "{" + std::to_string(form.TileSize) + " " + image + "}";
}

}  // namespace tessel
