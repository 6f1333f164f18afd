#include "mosaic/settings.hpp"

#include <string>

#include "base/env.hpp"
#include "mosaic/budget.hpp"

namespace mosaic {

base::Status CheckSettings() {
  for (const char* name : {"TESSEL_MAX_PIXELS", "TESSEL_MEMORY_BUDGET", "TESSEL_JOBS"}) {
    if (auto ok = base::CheckEnvBytes(name); !ok) {
      return ok;
    }
  }
  if (auto ok = base::CheckEnvBytes("TESSEL_TILE_CACHE_BYTES", true); !ok) {
    return ok;
  }
  if (const auto text = base::GetEnv("TESSEL_QUEUE_TIMEOUT");
      text && !text->empty() && !ParseQueueTimeout(*text)) {
    return base::Error{"TESSEL_QUEUE_TIMEOUT must be a number of seconds from 0 to 86400, not \"" +
                       *text + "\""};
  }
  return {};
}

}  // namespace mosaic
