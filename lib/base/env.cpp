#include "base/env.hpp"

#include <cstdlib>

namespace base {

std::optional<std::string> GetEnv(const char* name) {
  const char* value = std::getenv(name);  // NOLINT(concurrency-mt-unsafe): read at start-up
  if (value == nullptr) {
    return std::nullopt;
  }
  return std::string(value);
}

std::string GetEnvOr(const char* name, const std::string& fallback) {
  auto value = GetEnv(name);
  return value && !value->empty() ? *value : fallback;
}

}  // namespace base
