#include "static/mounts.hpp"

#include <algorithm>
#include <system_error>

#include "static/file.hpp"
#include "static/listing.hpp"
#include "static/messages.hpp"
#include "static/resolve.hpp"
#include "web/html.hpp"
#include "web/path.hpp"

namespace staticfiles {
namespace {

namespace fs = std::filesystem;
using Kind = MountResult::Kind;

MountResult notFound(fs::path file, std::string_view why) {
  return {Kind::kNotFound, std::move(file), std::string(why)};
}

MountResult served() {
  return {Kind::kServed, {}, {}};
}

void answer(http::ResponseWriter& writer, int status, std::string_view body) {
  writer.Header().Set("Content-Type", messages::kTextHtml);
  writer.Header().Set("Content-Length", std::to_string(body.size()));
  writer.WriteHeader(status);
  writer.Write(body);
}

bool isRegularFile(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// A file looked for at the top of every mount's directory.
MountResult serveEverywhere(const http::Request& request, http::ResponseWriter& writer,
                            std::span<const Mount> mounts, const std::string& path,
                            OpenFiles* openFiles) {
  const std::string name = path.substr(1);
  for (const Mount& m : mounts) {
    const fs::path file = fs::path(m.directory) / name;
    if (isRegularFile(file) &&
        ServeFile(request, writer, file, openFiles) == FileOutcome::kServed) {
      return served();
    }
  }
  return notFound(name, messages::kInNoMount);
}

// The mount with the longest prefix that `path` equals or continues with
// "/"; nullptr for none.
const Mount* mountOf(std::span<const Mount> mounts, const std::string& path) {
  const Mount* best = nullptr;
  for (const Mount& m : mounts) {
    const bool under =
        path == m.prefix || m.prefix == "/" ||
        (path.size() > m.prefix.size() && path.compare(0, m.prefix.size(), m.prefix) == 0 &&
         path[m.prefix.size()] == '/');
    if (under && (best == nullptr || m.prefix.size() > best->prefix.size())) {
      best = &m;
    }
  }
  return best;
}

// A directory named by `path`: 302 to the path with its "/", its index.html,
// or its listing.
MountResult serveDirectory(const http::Request& request, http::ResponseWriter& writer,
                           const std::string& path, const fs::path& directory,
                           OpenFiles* openFiles) {
  if (path.back() != '/') {
    std::string location = web::EscapePath(path) + "/";
    if (!request.Query().empty()) {
      location += "?" + std::string(request.Query());
    }
    writer.Header().Set("Location", location);
    answer(writer, 302, "<a href=\"" + web::HtmlEscape(location) + "\">Found</a>.\n");
    return served();
  }
  const fs::path index = directory / "index.html";
  if (isRegularFile(index) &&
      ServeFile(request, writer, index, openFiles) == FileOutcome::kServed) {
    return served();
  }
  answer(writer, 200, ListingPage(path, directory));
  return served();
}

}  // namespace

MountResult ServeFromMounts(const http::Request& request, http::ResponseWriter& writer,
                            std::span<const Mount> mounts, const MountOptions& options) {
  if (request.method != "GET" && request.method != "HEAD") {
    return {};
  }
  auto decoded = web::PathUnescape(request.Path());
  if (!decoded) {
    return {};  // the caller's routing answers the malformed path
  }
  const std::string path = web::CleanPath(*decoded);
  if (std::find(options.everywhere.begin(), options.everywhere.end(), path) !=
      options.everywhere.end()) {
    return serveEverywhere(request, writer, mounts, path, options.openFiles);
  }
  const Mount* mount = mountOf(mounts, path);
  if (mount == nullptr) {
    return {};
  }
  const std::string rest = mount->prefix == "/" ? path : path.substr(mount->prefix.size());
  auto file = Resolve(mount->directory, rest.empty() ? "/" : rest);
  if (!file) {
    // Answered as missing either way; the warning says why.
    const bool outside = file.error().code == base::ErrorCode::kDenied ||
                         file.error().code == base::ErrorCode::kInvalid;
    return notFound(fs::path(mount->directory) / rest,
                    outside ? messages::kOutsideMount : std::string_view(file.error().message));
  }
  std::error_code ec;
  const auto status = fs::status(*file, ec);
  if (ec || !fs::exists(status)) {
    return ec ? notFound(*file, ec.message()) : notFound(*file, messages::kNoSuchFile);
  }
  if (fs::is_directory(status)) {
    if (!options.listDirectories) {
      return {Kind::kForbidden, {}, {}};
    }
    return serveDirectory(request, writer, path, *file, options.openFiles);
  }
  switch (ServeFile(request, writer, *file, options.openFiles)) {
    case FileOutcome::kServed:
      return served();
    case FileOutcome::kMissing:
      return notFound(*file, messages::kCannotOpen);
    case FileOutcome::kNotRegular:
      return {Kind::kForbidden, {}, {}};
  }
  return served();
}

}  // namespace staticfiles
