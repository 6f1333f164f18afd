#include "quill-common/settings.hpp"

#include "base/env.hpp"
#include "http/server.hpp"
#include "quill-common/database_waits.hpp"

namespace quill {

base::Status CheckSettings() {
  for (const char* name : {"QUILL_MAX_BODY_BYTES", "QUILL_DB_POOL_SIZE"}) {
    if (auto ok = base::CheckEnvBytes(name); !ok) {
      return ok;
    }
  }
  http::ServerOptions probe;
  return ConfigureForDatabaseWaits(probe, "QUILL_EVENT_LOOPS");
}

}  // namespace quill
