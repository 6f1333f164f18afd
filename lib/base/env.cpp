#include "base/env.hpp"

#include <cstdlib>

#include "base/numbers.hpp"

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

uint64_t GetEnvBytes(const char* name, uint64_t fallback) {
  auto value = GetEnv(name);
  if (!value) {
    return fallback;
  }
  auto parsed = ParseInt64(*value);
  return parsed && *parsed > 0 ? static_cast<uint64_t>(*parsed) : fallback;
}

Status CheckEnvBytes(const char* name, bool zeroAllowed) {
  const auto value = GetEnv(name);
  if (!value || value->empty()) {
    return {};
  }
  const auto parsed = ParseInt64(*value);
  if (parsed && (*parsed > 0 || (zeroAllowed && *parsed == 0))) {
    return {};
  }
  return Error{std::string(name) + " must be " +
               (zeroAllowed ? "a whole number of bytes (0 for none)" : "a positive whole number") +
               ", not \"" + *value + "\""};
}

}  // namespace base
