// Request targets and route patterns from arbitrary bytes, through the
// router with its layers: never a crash, only the shell's own answers, and
// a redirect always leads to a path that is canonical already.
//
// Input: first line a pattern, second line a method, the rest the target.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "pellum/log.hpp"
#include "pellum/mux.hpp"
#include "pellum/pattern.hpp"

namespace {

void check(bool condition) {
  if (!condition) {
    std::abort();
  }
}

std::string_view nextLine(std::string_view& text) {
  const auto nl = text.find('\n');
  const std::string_view line = text.substr(0, nl);
  text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
  return line;
}

pellum::Mux& mux() {
  static pellum::Mux* m = [] {
    pellum::MuxOptions options;
    options.idPrefix = "fuzz/0123456789";
    options.log = pellum::Log([](std::string_view) {});
    auto* made = new pellum::Mux(std::move(options));
    made->Get("/post/:id", [](pellum::Context& ctx, http::ResponseWriter& w, http::Request&) {
      check(!ctx.Param("id").empty() && ctx.Param("id").find('/') == std::string_view::npos);
      w.Write("ok");
    });
    made->Post("/post", [](http::ResponseWriter& w, http::Request&) { w.Write("ok"); });
    made->Put("/a/:x.:y", [](pellum::Context&, http::ResponseWriter&, http::Request&) {});
    return made;
  }();
  return *m;
}

int dispatch(const std::string& method, const std::string& target, std::string* location) {
  auto req = http::Request::Make(method, target);
  http::ResponseWriter w;
  mux().ServeHTTP(req, w);
  if (location != nullptr) {
    *location = std::string(w.Header().Get("Location"));
  }
  return w.Status();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string_view patternText = nextLine(text);
  const std::string method(nextLine(text));
  const std::string target(text);

  pellum::Params params;
  if (pellum::Pattern(patternText).Match(target, &params)) {
    for (const auto& [name, value] : params) {
      check(!value.empty() && value.find('/') == std::string::npos);
    }
  }

  std::string location;
  const int status = dispatch(method, target, &location);
  check(status == 200 || status == 301 || status == 400 || status == 404);
  if (status == 301) {
    check(!location.empty() && location[0] == '/');
    check(dispatch("GET", location, nullptr) != 301);
  }

  std::string quoted;
  pellum::AppendQuoted(quoted, target);
  check(quoted.size() >= 2 && quoted.front() == '"' && quoted.back() == '"');
  for (const char c : quoted) {
    check(static_cast<unsigned char>(c) >= 0x20 && c != 0x7F);
  }
  return 0;
}
