#pragma once
// Rendering answers: HTML pages from a template set, JSON, a bare status.
//
// The template set is loaded from a directory at start-up (LoadTemplates).
// The Renderer stage then gives each request its own set: in development
// mode freshly loaded from disk (edits take effect at once; a set that no
// longer loads fails the request), otherwise a copy of the start-up set.
// Handlers take the Render from the context: ctx.Get<Render>().HTML(...).
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "http/message.hpp"
#include "varnel/context.hpp"
#include "varnel/env.hpp"
#include "web/template.hpp"

namespace varnel {

struct TemplateOptions {
  std::filesystem::path directory = "templates";
  // A file is a template when its extension, taken from the first "." of its
  // path relative to the directory, is exactly this.
  std::string extension = ".html";
};

// Every template under the directory, named by its relative path without
// the extension ("results", "admin/list"), with the functions "yield" and
// "current". A missing directory gives an empty set; a file that cannot be
// read or parsed is an error naming it.
base::Result<web::Set> LoadTemplates(const TemplateOptions& options = {});

// Writes answers for one request.
class Render {
 public:
  Render(http::ResponseWriter& writer, web::Set templates)
      : writer_(&writer), templates_(std::move(templates)) {}

  // Executes the template into memory; on success sends it with
  // "text/html; charset=UTF-8" and the status, on failure 500 with the
  // engine's message as plain text.
  void HTML(int status, std::string_view name, const web::Value& data = {});
  // Sends an encoded JSON text with "application/json; charset=UTF-8".
  void JSONText(int status, std::string_view json);
  // Any value with a ToJson(value) found beside its type.
  template <class T>
  void JSON(int status, const T& value) {
    JSONText(status, ToJson(value));
  }
  // The status alone, with an empty body.
  void Status(int status);

  const web::Set& Templates() const { return templates_; }

 private:
  http::ResponseWriter* writer_;
  web::Set templates_;
};

// Sends an encoded JSON text with "application/json; charset=UTF-8" and the
// status (for handlers that need no Render).
void WriteJSON(http::ResponseWriter& writer, int status, std::string_view json);

// The template set-up stage: leaves a Render in the context.
HandlerFunc Renderer(web::Set startupSet, TemplateOptions options = {},
                     bool development = IsDevelopment());

}  // namespace varnel
