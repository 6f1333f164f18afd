#pragma once
// The look of a mosaic as the upload forms of both programs send it: the
// fields "scale", "repeat_distance", "matching" and "blend". A field that is
// missing or empty keeps the default, so a form with only the picture and
// the tile size asks for the plain mosaic.
#include <functional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "mosaic/look.hpp"

namespace tessel {

// `field` gives a form field's text ("" when absent). The error is a short
// text for the client.
base::Result<mosaic::MosaicLook, std::string> ParseLook(
    const std::function<std::string(std::string_view)>& field);

}  // namespace tessel
