#include "cairn/views.hpp"

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <system_error>

#include "json/write.hpp"
#include "web/html.hpp"

namespace cairn {
namespace fs = std::filesystem;

std::string MissingTemplateMessage(const std::string& name) {
  return "can't find templatefile in the path:" + name;
}

namespace {

// A small engine for "{{.key}}" substitutions, HTML-escaped: enough for the
// views of the programs until the shared template engine takes over.
struct Piece {
  std::string text;  // literal text, or the key of a substitution
  bool key = false;
};

base::Result<std::vector<Piece>> parse(const std::string& name, std::string_view src) {
  std::vector<Piece> out;
  size_t pos = 0;
  while (pos < src.size()) {
    const size_t open = src.find("{{", pos);
    if (open == std::string_view::npos) {
      out.push_back({std::string(src.substr(pos)), false});
      break;
    }
    out.push_back({std::string(src.substr(pos, open - pos)), false});
    const size_t close = src.find("}}", open + 2);
    if (close == std::string_view::npos) {
      return base::Error{"template: " + name + ": unclosed action"};
    }
    std::string_view action = src.substr(open + 2, close - open - 2);
    while (!action.empty() && action.front() == ' ') {
      action.remove_prefix(1);
    }
    while (!action.empty() && action.back() == ' ') {
      action.remove_suffix(1);
    }
    if (action.size() < 2 || action.front() != '.') {
      return base::Error{"template: " + name + ": unsupported action \"" + std::string(action) +
                         "\""};
    }
    out.push_back({std::string(action.substr(1)), true});
    pos = close + 2;
  }
  return out;
}

std::string textOf(const json::Value& v) {
  switch (v.kind()) {
    case json::Kind::Null:
      return {};
    case json::Kind::String:
    case json::Kind::Number:
      return v.text();
    case json::Kind::Bool:
      return v.boolean() ? "true" : "false";
    default:
      return json::Write(v);
  }
}

class SimpleViews final : public ViewSet {
 public:
  bool Has(const std::string& name) const override { return templates_.count(name) != 0; }

  base::Result<std::string> Render(const std::string& name, const DataMap& data) const override {
    auto it = templates_.find(name);
    if (it == templates_.end()) {
      return base::Error{MissingTemplateMessage(name)};
    }
    std::string out;
    for (const Piece& p : it->second) {
      if (!p.key) {
        out += p.text;
      } else if (auto v = data.find(p.text); v != data.end()) {
        web::AppendHtmlEscaped(out, textOf(v->second));
      }
    }
    return out;
  }

  std::map<std::string, std::vector<Piece>> templates_;
};

}  // namespace

ViewLoader DefaultViewLoader() {
  return [](const std::string& dir) -> base::Result<std::shared_ptr<const ViewSet>> {
    auto views = std::make_shared<SimpleViews>();
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) {
      return std::shared_ptr<const ViewSet>(views);
    }
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::end(it);
         it.increment(ec)) {
      if (!it->is_regular_file(ec)) {
        continue;
      }
      const std::string name = fs::relative(it->path(), dir, ec).generic_string();
      std::ifstream in(it->path(), std::ios::binary);
      std::stringstream text;
      text << in.rdbuf();
      if (!in) {
        return base::Error{"read template " + it->path().string()};
      }
      auto pieces = parse(name, text.str());
      if (!pieces) {
        return pieces.error();
      }
      views->templates_[name] = std::move(*pieces);
    }
    if (ec) {
      return base::Error{"read views " + dir + ": " + ec.message()};
    }
    return std::shared_ptr<const ViewSet>(views);
  };
}

}  // namespace cairn
