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

// `dsn` as this library connects with it: the session settings its
// statements rely on put first in the server options, before those that
// the string (or else PGOPTIONS) gives, which so keep the last word. A
// string libpq rejects comes back unchanged, for the connection to report
// its error.
//
// The setting: sequential scans off. Statements are prepared once per
// connection and their plans kept as long as the table's statistics stand;
// a key lookup planned while the table was small enough for a sequential
// scan to cost less than the index would stay a sequential scan after the
// table has grown, until the next ANALYZE. With sequential scans off,
// lookups take the key's index whatever the statistics (a table without
// an index on the key is still scanned).
std::string WithSessionSettings(std::string_view dsn);

}  // namespace pg
