#pragma once
// The form of one mosaic request.
#include <cstdint>
#include <optional>
#include <string>

#include "mosaic/look.hpp"
#include "web/multipart.hpp"

namespace tessel {

struct UploadForm {
  // The field "tile_size"; 0 when missing, empty, not a whole number or out
  // of the 64-bit range.
  int64_t TileSize = 0;
  // The first file of the field "image", when there is one.
  std::optional<web::FilePart> Image;
  // The fields "scale", "repeat_distance", "matching" and "blend"; the
  // default look when none is given. LookError says what is wrong with them.
  mosaic::MosaicLook Look;
  std::string LookError;
};

void BindUploadForm(const web::Form& form, UploadForm& out);

// "{12 0x55d0c3a8e2b0}": the tile size and an identifier of the uploaded
// file part, "<nil>" when there is none.
std::string FormatForm(const UploadForm& form);

}  // namespace tessel
