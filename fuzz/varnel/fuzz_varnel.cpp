// Request paths through the router and the static-file lookup, and request
// bodies through the JSON binding. The first byte picks the target.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "json/fields.hpp"
#include "static/resolve.hpp"
#include "varnel/app.hpp"
#include "varnel/binding.hpp"

namespace {

struct Record {
  int64_t id = 0;
  std::string text;
};

base::Status readRecord(const json::Value& value, Record& r) {
  const json::Field fields[] = {{"id", &r.id}, {"text", &r.text}};
  return json::ReadFields(value, fields);
}

const varnel::App& app() {
  static varnel::App* made = [] {
    auto* a = new varnel::App();
    auto check = [](varnel::Context& ctx) {
      for (const char* name : {"id", "b", "d"}) {
        const auto value = ctx.Param(name);
        if (value.find_first_of("/#?") != std::string_view::npos) {
          std::abort();  // a parameter never spans segments
        }
      }
      ctx.Response().WriteHeader(200);
    };
    a->Routes().Get("/", check);
    a->Routes().Get("/post/:id", check);
    a->Routes().Post("/a/:b/c/:d", check);
    a->Routes().Put("/post", varnel::JsonBody<Record>(readRecord, 64), check);
    return a;
  }();
  return *made;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) {
    return 0;
  }
  const std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0: {
      static const char* const methods[] = {"GET", "HEAD", "POST", "PUT"};
      auto request = http::Request::Make(methods[data[0] / 3 % 4], input.empty() ? "/" : input);
      http::ResponseWriter writer;
      app().Serve(request, writer);
      if (writer.Status() != 200 && writer.Status() != 404) {
        std::abort();
      }
      break;
    }
    case 1: {
      auto request = http::Request::Make("PUT", "/post", {}, input);
      http::ResponseWriter writer;
      app().Serve(request, writer);
      if (writer.Status() != 200 && writer.Status() != 413) {
        std::abort();
      }
      break;
    }
    case 2: {
      // Lexically, whatever the path, the result stays below the root.
      const std::filesystem::path root = "/srv/public";
      auto resolved = staticfiles::Resolve(root, input, {.confineSymlinks = false});
      if (resolved) {
        const std::string text = resolved->lexically_normal().string();
        if (text.rfind("/srv/public", 0) != 0) {
          std::abort();
        }
      }
      break;
    }
  }
  return 0;
}
