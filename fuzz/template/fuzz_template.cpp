// Parses arbitrary template text and runs what parses over fixed data.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "web/template.hpp"

namespace {

web::Value data() {
  web::Value::Map m;
  m["name"] = "<b>\"Ann\" & 'Bo'</b>";
  m["url"] = "javascript:alert(1)";
  m["n"] = 42;
  m["pi"] = 3.25;
  m["yes"] = true;
  m["list"] = web::Value::List{"x", 2};
  m["user"] = web::Value::Map{{"first", "Cy"}};
  return web::Value(std::move(m));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  static const web::Value kData = data();
  const std::string_view text(reinterpret_cast<const char*>(bytes), size);
  web::Set set;
  set.SetLimits({.maxSteps = 20000, .maxOutput = 1 << 20, .maxDepth = 20});
  set.AddFuncs({{"yield",
                 [](std::span<const web::Value>) -> base::Result<web::Value> {
                   return base::Error{"yield called with no layout defined"};
                 }},
                {"current", [](std::span<const web::Value>) -> base::Result<web::Value> {
                   return web::Value("");
                 }}});
  if (!set.Parse("t", text).ok()) {
    return 0;
  }
  for (const auto& name : set.Names()) {
    (void)set.Execute(name, kData);
  }
  return 0;
}
