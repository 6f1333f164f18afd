#pragma once
// Finding the file that a request path names inside a root directory.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace staticfiles {

struct ResolveOptions {
  // Also refuse a path whose real location (symbolic links followed) lies
  // outside the root's real location. Without it the check is lexical only.
  bool confineSymlinks = true;
};

// The path below `root` named by a decoded URL path. The URL path is cleaned
// first ("." and ".." segments, repeated slashes), so it can never climb out
// of the root: "/../etc/passwd" names root/etc/passwd. nullopt when the path
// holds a NUL byte, or, with confineSymlinks, when it exists but resolves to
// a place outside the root, or when the root itself does not exist. A path
// that does not exist is returned as is (the caller's open fails).
std::optional<std::filesystem::path> Resolve(const std::filesystem::path& root,
                                             std::string_view urlPath,
                                             const ResolveOptions& options = {});

}  // namespace staticfiles
