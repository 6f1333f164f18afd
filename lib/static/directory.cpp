#include "static/directory.hpp"

#include <sys/stat.h>

#include "static/file.hpp"
#include "static/messages.hpp"
#include "web/html.hpp"
#include "web/path.hpp"

namespace staticfiles {
namespace {

// "/a/b" + "index.html" -> "/a/b/index.html"; "/" + "x" -> "/x".
std::string joinUrl(const std::string& dir, const std::string& name) {
  return dir.back() == '/' ? dir + name : dir + "/" + name;
}

void redirect(const http::Request& request, http::ResponseWriter& writer,
              const std::string& location) {
  writer.Header().Set("Location", location);
  if (request.method == "GET") {
    writer.Header().Set("Content-Type", messages::kTextHtml);
  }
  writer.WriteHeader(302);
  if (request.method == "GET") {
    writer.Write("<a href=\"" + web::HtmlEscape(location) + "\">Found</a>.\n\n");
  }
}

}  // namespace

DirectoryResult ServeFromDirectory(const http::Request& request, http::ResponseWriter& writer,
                                   const std::filesystem::path& root,
                                   const DirectoryOptions& options) {
  if (request.method != "GET" && request.method != "HEAD") {
    return {};
  }
  const auto decoded = web::PathUnescape(request.Path());
  if (!decoded) {
    return {};
  }
  // In front of routes most paths name nothing: a miss costs one stat,
  // and only what exists is looked at further.
  const auto lexical = web::ResolveUnder(root, *decoded);
  if (!lexical) {
    return {};
  }
  struct stat st {};
  if (::stat(lexical->c_str(), &st) != 0) {
    return {};  // nothing there: the request passes on
  }
  auto file = Resolve(root, *decoded, options.resolve);
  if (!file) {
    return {};
  }
  // The cleaned, rooted URL path; a trailing "/" as requested.
  std::string urlPath = web::CleanPath(*decoded);
  if (S_ISDIR(st.st_mode)) {
    const bool hasSlash = !decoded->empty() && decoded->back() == '/';
    if (!hasSlash) {
      if (!options.redirectDirectories) {
        return {};
      }
      // Built from the cleaned path and escaped again, so the Location is
      // always a path on this server (never "//host/...").
      std::string location = web::EscapePath(urlPath.back() == '/' ? urlPath : urlPath + "/");
      redirect(request, writer, location);
      return {DirectoryResult::Kind::kRedirected, std::move(location)};
    }
    if (options.indexFile.empty()) {
      return {};
    }
    auto index = Resolve(root, joinUrl(urlPath, options.indexFile), options.resolve);
    if (!index) {
      return {};
    }
    file = std::move(index);
    urlPath = joinUrl(urlPath, options.indexFile);
  }
  if (ServeFile(request, writer, *file, options.openFiles) != FileOutcome::kServed) {
    return {};
  }
  return {DirectoryResult::Kind::kServed, web::Clean(urlPath)};
}

}  // namespace staticfiles
