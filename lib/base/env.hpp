#pragma once
#include <cstdint>
#include <optional>
#include <string>

namespace base {

// The value of an environment variable, or nullopt when it is unset.
std::optional<std::string> GetEnv(const char* name);

// The value when set and not empty, else the fallback.
std::string GetEnvOr(const char* name, const std::string& fallback);

// A byte count from the environment (plain decimal); the fallback when the
// variable is unset, empty or not a positive number.
uint64_t GetEnvBytes(const char* name, uint64_t fallback);

}  // namespace base
