#pragma once
#include <cstdint>
#include <optional>
#include <string_view>

namespace base {

// Decimal integer with an optional leading sign and nothing else around the
// digits. A number beyond the 64-bit range saturates at the nearest limit;
// text that is not such a number gives 0. Used for identifiers in paths.
int64_t SaturatingParseInt64(std::string_view text);

// The same syntax, but strict: out of range or not a number gives nullopt.
std::optional<int64_t> ParseInt64(std::string_view text);

}  // namespace base
