#pragma once
// Finding the file that a request path names inside a root directory.
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace staticfiles {

struct ResolveOptions {
  // Also refuse a path whose real location (symbolic links followed) lies
  // outside the root's real location. Without it the check is lexical only.
  bool confineSymlinks = true;
};

// The path below `root` named by a decoded URL path. The URL path is cleaned
// first ("." and ".." segments, repeated slashes), so it can never climb out
// of the root: "/../etc/passwd" names root/etc/passwd. A path that does not
// exist is returned as is (the caller's open fails). Errors, by code:
// - kInvalid: the path holds a NUL byte;
// - kDenied: with confineSymlinks, the path exists but resolves to a place
//   outside the root;
// - kNotFound: with confineSymlinks, the root's real location cannot be
//   found (it went away while the path was looked at).
base::Result<std::filesystem::path> Resolve(const std::filesystem::path& root,
                                            std::string_view urlPath,
                                            const ResolveOptions& options = {});

}  // namespace staticfiles
