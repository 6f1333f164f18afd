#pragma once
#include <chrono>
#include <cstdint>
#include <string>

namespace base {

// Writes a duration with its largest fitting unit, trailing zeros of the
// fraction removed: 0, 850ns, 12.5µs, 250.123456ms, 1.5s, 2m3.25s, 1h0m5s.
std::string ElapsedText(std::chrono::nanoseconds elapsed);

}  // namespace base
