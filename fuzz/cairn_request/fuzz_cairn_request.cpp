// Serves requests made of arbitrary bytes (method, target, content type and
// body, split at the first three line feeds) through a framework app with
// controller routes, annotated routes and a form-reading action: every
// request must get an answer with a status, and never crash.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "cairn/app.hpp"

namespace {

class Echo : public cairn::Controller {
 public:
  void Get() override { answer(); }
  void Post() override { answer(); }
  void Put() override { answer(); }
  void Delete() override { answer(); }

 private:
  void answer() {
    json::Value v = json::Value::Object();
    v.Add("id", json::Value::String(std::string(Param(":id"))));
    v.Add("field", json::Value::String(GetString("field")));
    v.Add("body", json::Value::String(RequestBody()));
    if (auto file = OpenFile("image"); file.ok()) {
      auto content = base::ReadAll(**file, 1 << 20);
      v.Add("file", json::Value::Int(content.ok() ? static_cast<int64_t>(content->size()) : -1));
    }
    Data["json"] = std::move(v);
    ServeJSON();
  }
};

std::unique_ptr<cairn::App> makeApp() {
  cairn::Config config;
  config.copyRequestBody = true;
  config.maxCopyBodyBytes = 4096;
  config.maxMemory = 512;
  config.staticDirs = {{"/static", "/nonexistent-static"}};
  auto a = std::make_unique<cairn::App>(config, cairn::Logger([](std::string_view) {}));
  a->Router<Echo>("/");
  a->Router<Echo>("/v1/post/:id", "get:Get;put:Put;delete:Delete");
  a->Router<Echo>("/v1/post", "post:Post");
  a->Handle("GET", "/docs/*",
            [](cairn::Context& ctx) { ctx.Answer(200, "text/plain", ctx.Param(":splat")); });
  return a;
}

cairn::App& app() {
  static const std::unique_ptr<cairn::App> instance = makeApp();
  return *instance;
}

std::string_view take(std::string_view& rest) {
  const size_t nl = rest.find('\n');
  std::string_view piece = rest.substr(0, nl);
  rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
  return piece;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  const std::string method(take(rest));
  const std::string target(take(rest));
  http::Headers headers;
  headers.Set("Content-Type", take(rest));
  http::Request req = http::Request::Make(method, target, headers, std::string(rest));
  http::ResponseWriter w;
  app().ServeHTTP(req, w);
  if (w.Status() < 200 || w.Status() > 599) {
    std::abort();
  }
  return 0;
}
