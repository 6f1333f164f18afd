#pragma once
// Checks of the plans of statements that are prepared once and kept: such a
// plan is made once per connection and kept until the table's statistics
// change, so it must not hang on what the table held when it was made.
#include <string>
#include <vector>

#include "pg/statement.hpp"
#include "testkit.hpp"

namespace keptplans {

struct TableState {
  const char* name;
  const char* fill;  // SQL that fills the posts table
};

// An empty table, and one of a thousand rows: past the size below which
// the planner takes a never-analyzed table for ten pages. For the latter a
// plan that reads keys as one set is a sequential scan, which stays in the
// prepared statement after the table has grown.
inline const std::vector<TableState> kNeverAnalyzed = {
    {"empty", ""},
    {"1,000 rows",
     "insert into posts (content, author) select repeat('x', 40), 'someone'"
     " from generate_series(1, 1000)"},
};

// The generic plan of `st` on `table` (its parameter types as declared).
inline std::string GenericPlan(testkit::UnanalyzedPosts& table, const pg::Statement& st) {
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
