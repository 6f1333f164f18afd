#pragma once
#include <optional>
#include <string>

namespace base {

// The value of an environment variable, or nullopt when it is unset.
std::optional<std::string> GetEnv(const char* name);

// The value when set and not empty, else the fallback.
std::string GetEnvOr(const char* name, const std::string& fallback);

}  // namespace base
