// The plans of the statements the store prepares once and keeps.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "kept_plans.hpp"
#include "post/data.hpp"

namespace {

TEST(KeptStatementPlans, EachLooksItsRowsUpThroughThePrimaryKey) {
  const auto kept = post::KeptStatements();
  ASSERT_EQ(kept.size(), 4U);
  for (const keptplans::TableState& state : keptplans::kStates) {
    auto table = keptplans::Table("qt_plans_" + std::to_string(::getpid()), state);
    for (const pg::Statement* st : kept) {
      const std::string plan = keptplans::GenericPlan(table, *st);
      EXPECT_TRUE(keptplans::LooksUpByPrimaryKey(plan)) << state.name << ", " << st->name << ":\n"
                                                        << plan;
    }
  }
}

}  // namespace
