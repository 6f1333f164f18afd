#include "varnel/render.hpp"

#include "web/template_load.hpp"

namespace varnel {
namespace {

web::FuncMap helperFuncs() {
  web::FuncMap funcs;
  funcs["yield"] = [](std::span<const web::Value>) -> base::Result<web::Value> {
    return base::Error{"yield called with no layout defined"};
  };
  funcs["current"] = [](std::span<const web::Value>) -> base::Result<web::Value> {
    return web::Value("");
  };
  return funcs;
}

}  // namespace

base::Result<web::Set> LoadTemplates(const TemplateOptions& options) {
  web::Set set;
  set.AddFuncs(helperFuncs());
  auto loaded = web::LoadTemplateDirByStem(set, options.directory, options.extension);
  if (!loaded) {
    return loaded.error();
  }
  return set;
}

void Render::HTML(int status, std::string_view name, const web::Value& data) {
  auto page = templates_.Execute(name, data);
  if (!page) {
    writer_->Header().Set("Content-Type", "text/plain; charset=utf-8");
    writer_->Header().Set("X-Content-Type-Options", "nosniff");
    writer_->WriteHeader(500);
    writer_->Write(page.error().message + "\n");
    return;
  }
  writer_->Header().Set("Content-Type", "text/html; charset=UTF-8");
  writer_->WriteHeader(status);
  writer_->Write(*page);
}

void Render::JSONText(int status, std::string_view json) {
  WriteJSON(*writer_, status, json);
}

void WriteJSON(http::ResponseWriter& writer, int status, std::string_view json) {
  writer.Header().Set("Content-Type", "application/json; charset=UTF-8");
  writer.WriteHeader(status);
  writer.Write(json);
}

void Render::Status(int status) {
  writer_->WriteHeader(status);
}

HandlerFunc Renderer(web::Set startupSet, TemplateOptions options, bool development) {
  return
      [startup = std::move(startupSet), options = std::move(options), development](Context& ctx) {
        if (development) {
          auto fresh = LoadTemplates(options);
          if (!fresh) {
            Fail(fresh.error().message);
          }
          ctx.Set(Render(ctx.Response(), std::move(fresh.value())));
        } else {
          ctx.Set(Render(ctx.Response(), startup));
        }
      };
}

}  // namespace varnel
