#pragma once
// Checks of the plans of statements that are prepared once and kept: such a
// plan is made once per connection and kept until the table's statistics
// change, so it must not hang on what the table held when it was made.
#include <string>
#include <vector>

#include "pg/connection_string.hpp"
#include "pg/statement.hpp"
#include "testkit.hpp"

namespace keptplans {

struct TableState {
  const char* name;
  const char* fill;  // SQL that fills the posts table
};

// An empty table; one of a thousand rows, never analyzed, past the size
// below which the planner takes such a table for ten pages (a plan that
// reads keys as one set is then a sequential scan); and one of five rows,
// analyzed, for which a sequential scan costs less than any index lookup.
// A sequential scan planned in any of them stays in the prepared statement
// after the table has grown, until the next ANALYZE.
inline const std::vector<TableState> kStates = {
    {"empty, never analyzed", ""},
    {"1,000 rows, never analyzed",
     "insert into posts (content, author) select repeat('x', 40), 'someone'"
     " from generate_series(1, 1000)"},
    {"5 rows, analyzed",
     "insert into posts (content, author) select 'c', 'a' from generate_series(1, 5);"
     " analyze posts"},
};

// The posts table in `state`, on a connection with the session settings of
// the library's own connections.
inline testkit::FreshPosts Table(const std::string& schema, const TableState& state) {
  return {testkit::Dsn(), schema, std::string(pg::kSessionSettings) + "; " + state.fill};
}

// The generic plan of `st` on `table` (its parameter types as declared).
inline std::string GenericPlan(testkit::FreshPosts& table, const pg::Statement& st) {
  std::vector<unsigned> types;
  for (const pg::Type type : st.types) {
    types.push_back(static_cast<unsigned>(type));
  }
  return table.GenericPlan(st.sql, types);
}

// Whether `plan` finds its rows through the posts table's primary key and
// reads the table nowhere else.
inline bool LooksUpByPrimaryKey(const std::string& plan) {
  return plan.find("posts_pkey") != std::string::npos && plan.find("Seq Scan") == std::string::npos;
}

}  // namespace keptplans
