// The server bounds read from the environment, the same for every program.
#include <utility>

#include "base/settings.hpp"
#include "http/server.hpp"

namespace http {

base::Status ReadLimitSettings(ServerOptions& options) {
  const std::pair<const char*, size_t*> sizes[] = {
      {"HTTP_MAX_REQUEST_LINE", &options.maxRequestLineBytes},
      {"HTTP_MAX_HEADER_BYTES", &options.maxHeaderBytes},
      {"HTTP_MAX_CONNECTIONS", &options.maxConnections},
      {"HTTP_MAX_UNSENT_BYTES", &options.maxUnsentBytes},
  };
  const std::pair<const char*, std::chrono::milliseconds*> timeouts[] = {
      {"HTTP_HEAD_TIMEOUT", &options.headTimeout},
      {"HTTP_IDLE_TIMEOUT", &options.idleTimeout},
      {"HTTP_BODY_TIMEOUT", &options.bodyTimeout},
      {"HTTP_SEND_TIMEOUT", &options.sendTimeout},
  };
  // These settings have no default of their own: unset, the options keep
  // theirs.
  for (const auto& [name, value] : sizes) {
    auto read = base::ReadNumber(name);
    if (!read) {
      return read.error();
    }
    if (*read) {
      *value = static_cast<size_t>(**read);
    }
  }
  for (const auto& [name, value] : timeouts) {
    auto read = base::ReadTime(name);
    if (!read) {
      return read.error();
    }
    if (*read) {
      *value = **read;
    }
  }
  return {};
}

}  // namespace http
