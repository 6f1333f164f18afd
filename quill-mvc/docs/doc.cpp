#include "docs/doc.hpp"

#include <vector>

#include "base/text.hpp"

namespace docs {
namespace {

constexpr std::string_view kBasePath = "/v1";
constexpr std::string_view kRootName = "Root";

std::string trimSlashes(std::string_view s) {
  return std::string(base::Trim(s, "/"));
}

}  // namespace

std::string urlReplace(std::string_view route) {
  std::string out;
  size_t start = 0;
  for (;;) {
    const size_t slash = route.find('/', start);
    std::string_view piece =
        route.substr(start, slash == std::string_view::npos ? slash : slash - start);
    if (piece.starts_with(':')) {
      out += "{" + std::string(piece.substr(1)) + "}";
    } else if (piece.starts_with("?:")) {
      out += "{" + std::string(piece.substr(2)) + "}";
    } else {
      out += piece;
    }
    if (slash == std::string_view::npos) {
      return out;
    }
    out += '/';
    start = slash + 1;
  }
}

Documents Build(const std::function<void(std::string_view)>& errorLog) {
  Documents documents;
  swagger::ResourceListing listing;
  if (auto s = swagger::ParseResourceListing(kResourceListing, listing); !s) {
    errorLog(s.error().message);
  }
  std::vector<std::pair<std::string, swagger::ApiDeclaration>> declarations;
  if (auto s = swagger::ParseDeclarations(kDeclarations, declarations); !s) {
    errorLog(s.error().message);
  }
  documents.Add(std::string(kRootName), listing);
  for (auto& [resource, declaration] : declarations) {
    for (auto& api : declaration.apis) {
      api.path = urlReplace(resource + api.path);
    }
    declaration.basePath = kBasePath;
    documents.Add(trimSlashes(resource), std::move(declaration));
  }
  return documents;
}

std::string DocumentName(std::string_view path) {
  constexpr std::string_view kPrefix = "/docs";
  if (path.starts_with(kPrefix)) {
    path.remove_prefix(kPrefix.size());
  }
  if (path.starts_with('/')) {
    path.remove_prefix(1);
  }
  if (path.ends_with('/')) {
    path.remove_suffix(1);
  }
  return path.empty() ? std::string(kRootName) : std::string(path);
}

void Serve(const Documents& documents, std::string_view name, http::ResponseWriter& w) {
  const Document* document = documents.Find(name);
  if (document == nullptr) {
    w.WriteHeader(404);
    return;
  }
  // Encoding these plain records cannot fail; an answer of 504 with an
  // empty body would stand for a document that cannot be written.
  const std::string text = std::visit([](const auto& d) { return swagger::Encode(d); }, *document);
  w.Header().Set("Content-Type", "application/json;charset=UTF-8");
  w.Header().Set("Access-Control-Allow-Origin", "*");
  w.WriteHeader(200);
  w.Write(text);
}

}  // namespace docs
