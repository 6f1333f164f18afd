#pragma once
// Media types: parsing Content-Type-like headers, types by file extension
// and by content.
#include <map>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace web {

// A parsed "type/subtype; name=value; ..." header value (also used for
// Content-Disposition, whose first word has no slash). The type and the
// parameter names are lower-cased; values are unquoted.
struct MediaType {
  std::string type;
  std::map<std::string, std::string> params;

  // The parameter's value, or "" when absent.
  std::string Param(const std::string& name) const;
};

// Parses a media type with its parameters. Values may be tokens or quoted
// strings; "name*=utf-8''%xx" values are decoded. A malformed type, a
// duplicate or malformed parameter is an error.
base::Result<MediaType> ParseMediaType(std::string_view text);

// The media type registered for a file extension (with the leading dot,
// matched without regard to case), with "; charset=utf-8" for text types:
// ".html" -> "text/html; charset=utf-8", ".png" -> "image/png". "" when the
// extension is unknown.
std::string TypeByExtension(std::string_view extension);

// Guesses the media type of content from at most its first 512 bytes: HTML,
// XML, PDF, PostScript, images, audio, video, fonts, archives, WebAssembly;
// "text/plain; charset=utf-8" for text without control bytes; else
// "application/octet-stream". Never empty.
std::string DetectContentType(std::string_view data);

}  // namespace web
