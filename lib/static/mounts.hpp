#pragma once
// Serving GET and HEAD requests from several directories, each mounted at a
// URL prefix ("/static" -> "static"), with listings of directories as an
// option. A refusal is told, not answered: the caller answers it with its
// own page.
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "http/message.hpp"
#include "static/open_files.hpp"

namespace staticfiles {

// A directory served under a URL prefix.
struct Mount {
  std::string prefix;     // rooted, without a trailing "/": "/static"; "/" for every path
  std::string directory;  // relative to the working directory: "static"
  bool operator==(const Mount&) const = default;
};

struct MountOptions {
  // Directories are answered: one named without its trailing "/" by 302 to
  // the path with it (the query kept), one named with it by its index.html,
  // else by a listing. When false, a directory is refused (kForbidden).
  bool listDirectories = false;
  // Paths ("/favicon.ico") looked for at the top of every mount's
  // directory, whatever its prefix, in the order of the mounts.
  std::span<const std::string_view> everywhere;
  // Where large files' descriptors are shared among concurrent downloads of
  // the same file (see OpenFiles); it must outlive the call. nullptr: each
  // download keeps a descriptor of its own.
  OpenFiles* openFiles = nullptr;
};

struct MountResult {
  enum class Kind {
    kPassed,     // under no prefix, or a path that does not decode: nothing written
    kServed,     // a file, a redirect or a listing was written
    kNotFound,   // nothing there to serve: nothing written
    kForbidden,  // a directory without listings, or not a regular file: nothing written
  };
  Kind kind = Kind::kPassed;
  // For kNotFound: the file looked for and why it was not served (for a
  // log line).
  std::filesystem::path file;
  std::string why;
};

// Answers a GET or HEAD request from the mount with the longest prefix that
// the path (decoded, then cleaned) equals or continues with "/"; every other
// method passes. Files go out through ServeFile (type, dates, ranges).
MountResult ServeFromMounts(const http::Request& request, http::ResponseWriter& writer,
                            std::span<const Mount> mounts, const MountOptions& options = {});

}  // namespace staticfiles
