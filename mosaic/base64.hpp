#pragma once
#include <string>
#include <string_view>

namespace mosaic {

// Base64 with the standard alphabet (A-Z, a-z, 0-9, "+", "/"), padded with
// "=", without line breaks.
std::string Base64Encode(std::string_view bytes);

}  // namespace mosaic
