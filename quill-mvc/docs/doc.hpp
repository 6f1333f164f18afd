#pragma once
// The program's API documents: built once at start-up from the embedded
// texts, then served read-only on GET /docs and /docs/<name>.
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <variant>

#include "docs/swagger.hpp"
#include "http/message.hpp"

namespace docs {

// The embedded texts (docs.cpp).
extern const std::string_view kResourceListing;
extern const std::string_view kDeclarations;

// A route pattern in the documents' path-template form: each segment ":x"
// or "?:x" becomes "{x}"; "/post/:id" -> "/post/{id}".
std::string urlReplace(std::string_view route);

using Document = std::variant<swagger::ResourceListing, swagger::ApiDeclaration>;

// Documents by name: "Root" for the listing, each resource path without
// its leading and trailing "/" for its declaration.
class Documents {
 public:
  void Add(std::string name, Document document) {
    table_.insert_or_assign(std::move(name), std::move(document));
  }
  const Document* Find(std::string_view name) const {
    const auto found = table_.find(name);
    return found == table_.end() ? nullptr : &found->second;
  }
  size_t size() const { return table_.size(); }

 private:
  std::map<std::string, Document, std::less<>> table_;
};

// Parses the embedded texts (a parse failure goes to `errorLog`, and the
// documents keep what the parse left), fills in the full paths and the base
// path "/v1", and files them by name.
Documents Build(const std::function<void(std::string_view)>& errorLog);

// The document name of a request path under /docs: "/docs" and "/docs/" ->
// "Root", "/docs/post" and "/docs/post/" -> "post", "/docs/a/b" -> "a/b".
std::string DocumentName(std::string_view path);

// Answers with the document: 200 with its compact JSON, 404 with an empty
// body when there is none of that name.
void Serve(const Documents& documents, std::string_view name, http::ResponseWriter& w);

}  // namespace docs
