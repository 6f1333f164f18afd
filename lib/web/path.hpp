#pragma once
// URL path and query text helpers: cleaning, percent-decoding and -encoding.
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace web {

// Lexical clean of a slash-separated path: repeated slashes collapse to one,
// "." segments go, ".." removes the segment before it (or is dropped at the
// root), and a trailing slash goes. An empty path gives ".", a relative path
// stays relative. Examples: "a//b/./c/.." -> "a/b", "/../x/" -> "/x".
std::string Clean(std::string_view path);

// The canonical form of a request path: like Clean, but always rooted (a
// leading "/" is added) and a trailing "/" of the input is kept.
// Examples: "" -> "/", "post//1" -> "/post/1", "/a/./b/" -> "/a/b/", "/a/.." -> "/".
std::string CleanPath(std::string_view path);

// Decodes %XX escapes; "+" stays "+". A "%" not followed by two hex digits
// is an error: invalid URL escape "%zz".
base::Result<std::string> PathUnescape(std::string_view text);

// Like PathUnescape, and "+" becomes a space (query strings and form bodies).
base::Result<std::string> QueryUnescape(std::string_view text);

// Escapes text for use as one query key or value: letters, digits and "-_.~"
// stay, a space becomes "+", everything else %XX.
std::string QueryEscape(std::string_view text);

// Escapes text for use as one path segment ("/" is escaped).
std::string PathEscape(std::string_view text);

// Escapes a whole path ("/" stays), e.g. for a Location header.
std::string EscapePath(std::string_view path);

// The file below `root` that a URL path names, with the path cleaned first
// so that it can never name anything outside `root` ("/../etc" is
// "root/etc"). A NUL byte in the path is an error.
base::Result<std::filesystem::path> ResolveUnder(const std::filesystem::path& root,
                                                 std::string_view urlPath);

}  // namespace web
