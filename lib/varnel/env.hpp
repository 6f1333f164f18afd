#pragma once
// The run mode: "development" unless VARNEL_ENV is set to a non-empty value
// when it is first read (programs read it first thing in main). Only the
// exact text "development" is development mode.
#include <string>

namespace varnel {

inline constexpr const char* kDevelopment = "development";

// Reads VARNEL_ENV once; later calls return the same text.
const std::string& Env();
bool IsDevelopment();

}  // namespace varnel
