#pragma once
// A connection string as libpq reads it, without connecting.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"

namespace pg {

// Each option the string sets, as (keyword, value); or, when libpq rejects
// the string, its message as libpq wrote it (it may end in a line feed).
using ConnectionOptions = std::vector<std::pair<std::string, std::string>>;
base::Result<ConnectionOptions> ParseConnectionString(std::string_view dsn);

}  // namespace pg
