#include "static/resolve.hpp"

#include <sys/stat.h>

#include <system_error>

#include "static/messages.hpp"
#include "web/path.hpp"

namespace staticfiles {
namespace {

// True when `inner` is `outer` or lies below it (both canonical).
bool within(const std::filesystem::path& outer, const std::filesystem::path& inner) {
  auto o = outer.begin();
  auto i = inner.begin();
  for (; o != outer.end(); ++o, ++i) {
    if (i == inner.end() || *o != *i) {
      return false;
    }
  }
  return true;
}

}  // namespace

base::Result<std::filesystem::path> Resolve(const std::filesystem::path& root,
                                            std::string_view urlPath,
                                            const ResolveOptions& options) {
  auto lexical = web::ResolveUnder(root, urlPath);
  if (!lexical) {
    return base::Error{std::move(lexical.error().message), base::ErrorCode::kInvalid};
  }
  if (!options.confineSymlinks) {
    return std::move(lexical.value());
  }
  // Only a path that exists can lead anywhere; a miss (the common case for
  // a directory of static files in front of routes) costs one stat.
  struct stat st {};
  if (::stat(lexical->c_str(), &st) != 0) {
    return std::move(lexical.value());
  }
  std::error_code ec;
  const auto realRoot = std::filesystem::canonical(root, ec);
  if (ec) {
    return base::Error{std::string(messages::kNoRoot) + ec.message(), base::ErrorCode::kNotFound};
  }
  const auto real = std::filesystem::canonical(*lexical, ec);
  if (ec) {
    // Missing (or a dangling link): the caller's open will not find it.
    return std::move(lexical.value());
  }
  if (!within(realRoot, real)) {
    return base::Error{std::string(messages::kOutsideRoot), base::ErrorCode::kDenied};
  }
  return std::move(lexical.value());
}

}  // namespace staticfiles
