#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "base/result.hpp"

namespace base {

// The value of an environment variable, or nullopt when it is unset.
std::optional<std::string> GetEnv(const char* name);

// The value when set and not empty, else the fallback.
std::string GetEnvOr(const char* name, const std::string& fallback);

// A byte count from the environment (plain decimal); the fallback when the
// variable is unset, empty or not a positive number.
uint64_t GetEnvBytes(const char* name, uint64_t fallback);

// Whether a byte count that GetEnvBytes reads is unset, empty or a positive
// number (or 0, with `zeroAllowed`): an error that names the variable and
// its value otherwise, for start-up to stop on rather than fall back.
Status CheckEnvBytes(const char* name, bool zeroAllowed = false);

}  // namespace base
