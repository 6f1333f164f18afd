#pragma once
// Serving a request from a directory of static files, with the directory
// rules as options: a redirect for a directory named without a trailing
// "/", and an index file inside a directory.
#include <filesystem>
#include <string>

#include "http/message.hpp"
#include "static/open_files.hpp"
#include "static/resolve.hpp"

namespace staticfiles {

struct DirectoryOptions {
  // A directory requested without a trailing "/" answers 302 to the path
  // with "/" appended; when false such a request passes on.
  bool redirectDirectories = true;
  // Served for a directory requested with its "/"; empty for none.
  std::string indexFile = "index.html";
  ResolveOptions resolve;
  // Where large files' descriptors are shared among concurrent downloads of
  // the same file (see OpenFiles); it must outlive the call. nullptr: each
  // download keeps a descriptor of its own.
  OpenFiles* openFiles = nullptr;
};

struct DirectoryResult {
  enum class Kind {
    kPassed,      // nothing found (or not a GET/HEAD): nothing written
    kServed,      // a file answered the request
    kRedirected,  // 302 to the directory path with "/"
  };
  Kind kind = Kind::kPassed;
  // For kServed: the cleaned URL path of the file, index file included
  // ("/index.html" for GET "/"); for kRedirected: the Location sent.
  std::string path;
};

// Looks the request path (decoded, then cleaned) up under `root` for GET and
// HEAD requests and answers from there; every other method passes.
DirectoryResult ServeFromDirectory(const http::Request& request, http::ResponseWriter& writer,
                                   const std::filesystem::path& root,
                                   const DirectoryOptions& options = {});

}  // namespace staticfiles
