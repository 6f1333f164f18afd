#include "cairn/views.hpp"

#include <cstdlib>
#include <string_view>

#include "web/template.hpp"
#include "web/template_load.hpp"

namespace cairn {

std::string MissingTemplateMessage(const std::string& name) {
  return "can't find templatefile in the path:" + name;
}

namespace {

// Data values as the template engine sees them.
web::Value toTemplateValue(const json::Value& v) {
  switch (v.kind()) {
    case json::Kind::Null:
      return web::Value();
    case json::Kind::Bool:
      return web::Value(v.boolean());
    case json::Kind::Number:
      if (auto n = v.int64()) {
        return web::Value(*n);
      }
      return web::Value(std::strtod(v.text().c_str(), nullptr));
    case json::Kind::String:
      return web::Value(v.text());
    case json::Kind::Array: {
      web::Value::List list;
      list.reserve(v.items().size());
      for (const json::Value& item : v.items()) {
        list.push_back(toTemplateValue(item));
      }
      return web::Value(std::move(list));
    }
    case json::Kind::Object: {
      web::Value::Map map;
      for (const json::Member& m : v.members()) {
        map.emplace(m.key, toTemplateValue(m.value));  // the first of duplicate keys
      }
      return web::Value(std::move(map));
    }
  }
  return web::Value();
}

class TemplateViews final : public ViewSet {
 public:
  explicit TemplateViews(web::Set set) : set_(std::move(set)) {}

  bool Has(const std::string& name) const override { return set_.Has(name); }

  base::Result<std::string> Render(const std::string& name, const DataMap& data) const override {
    if (!set_.Has(name)) {
      return base::Error{MissingTemplateMessage(name)};
    }
    web::Value::Map map;
    for (const auto& [key, value] : data) {
      map.emplace(key, toTemplateValue(value));
    }
    return set_.Execute(name, web::Value(std::move(map)));
  }

 private:
  const web::Set set_;
};

}  // namespace

ViewLoader DefaultViewLoader() {
  return [](const std::string& dir) -> base::Result<std::shared_ptr<const ViewSet>> {
    static constexpr std::string_view kExtensions[] = {".html", ".tpl"};
    web::Set set;
    if (auto loaded = web::LoadTemplateDirByPath(set, dir, kExtensions); !loaded) {
      return loaded.error();
    }
    return std::shared_ptr<const ViewSet>(std::make_shared<TemplateViews>(std::move(set)));
  };
}

}  // namespace cairn
