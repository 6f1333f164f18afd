#include "varnel/render.hpp"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <system_error>
#include <vector>

#include "varnel/env.hpp"

namespace varnel {
namespace {

namespace fs = std::filesystem;

// Everything from the first "." of the relative path: "a.b.html" gives
// ".b.html", and a dot in a directory name carries into every path below.
std::string extensionOf(const std::string& relative) {
  const size_t dot = relative.find('.');
  return dot == std::string::npos ? std::string() : relative.substr(dot);
}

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

base::Result<std::string> readFile(const fs::path& path) {
  std::error_code ec;
  if (fs::is_directory(path, ec)) {
    return base::Error{"read " + path.string() + ": is a directory"};
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return base::Error{"open " + path.string() + ": cannot be read"};
  }
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) {
    return base::Error{"read " + path.string() + ": read error"};
  }
  return text.str();
}

// The paths under the directory in lexical order, directories before what
// they hold. A missing directory gives none.
base::Result<std::vector<fs::path>> walk(const fs::path& root) {
  std::vector<fs::path> paths;
  std::error_code ec;
  if (!fs::is_directory(root, ec)) {
    return paths;
  }
  fs::recursive_directory_iterator it(root, fs::directory_options::none, ec);
  if (ec) {
    return base::Error{"walk " + root.string() + ": " + ec.message()};
  }
  for (const fs::recursive_directory_iterator end; it != end; it.increment(ec)) {
    if (ec) {
      return base::Error{"walk " + root.string() + ": " + ec.message()};
    }
    paths.push_back(it->path());
  }
  if (ec) {
    return base::Error{"walk " + root.string() + ": " + ec.message()};
  }
  std::sort(paths.begin(), paths.end());
  return paths;
}

}  // namespace

base::Result<web::Set> LoadTemplates(const TemplateOptions& options) {
  web::Set set;
  set.AddFuncs(helperFuncs());
  auto paths = walk(options.directory);
  if (!paths) {
    return paths.error();
  }
  for (const auto& path : *paths) {
    const std::string relative = path.lexically_relative(options.directory).generic_string();
    const std::string extension = extensionOf(relative);
    if (extension != options.extension) {
      continue;
    }
    auto text = readFile(path);
    if (!text) {
      return text.error();
    }
    const std::string name = relative.substr(0, relative.size() - extension.size());
    auto parsed = set.Parse(name, *text);
    if (!parsed) {
      return parsed.error();
    }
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
