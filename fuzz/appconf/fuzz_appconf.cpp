// Feeds arbitrary bytes to the app.conf parser and the configuration built
// from it: either an error or a configuration whose keys read back.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/text.hpp"
#include "cairn/appconf.hpp"
#include "cairn/config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto conf = cairn::ParseAppConf(text);
  if (!conf) {
    if (conf.error().message.empty()) {
      std::abort();
    }
    return 0;
  }
  for (const auto& [key, entry] : conf->Entries()) {
    // Keys are stored lower-cased and found in any letter case.
    if (key != base::LowerAscii(key) || !conf->Get(key) || conf->LineOf(key) <= 0) {
      std::abort();
    }
  }
  auto config = cairn::ConfigFromAppConf(*conf, std::nullopt, std::nullopt);
  if (config && (config->httpPort < 0 || config->httpPort > 65535 || config->maxMemory == 0)) {
    std::abort();
  }
  return 0;
}
