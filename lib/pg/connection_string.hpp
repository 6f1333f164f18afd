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

// The session settings this library's statements rely on, as one statement
// that each connection runs once, as soon as it is made. The connection
// string itself reaches libpq as the caller gave it, so a `service` entry,
// PGOPTIONS and `options` keep their meaning; a setting that they (the
// server options the connection was opened with) give keeps its value.
//
// The setting: sequential scans off. Statements are prepared once per
// connection and their plans kept as long as the table's statistics stand;
// a key lookup planned while the table was small enough for a sequential
// scan to cost less than the index would stay a sequential scan after the
// table has grown, until the next ANALYZE. With sequential scans off,
// lookups take the key's index whatever the statistics (a table without
// an index on the key is still scanned).
inline constexpr const char* kSessionSettings =
    "select set_config(name, 'off', false) from pg_settings"
    " where name = 'enable_seqscan' and source <> 'client'";

}  // namespace pg
