#pragma once
// Statements run from an event loop without blocking it: each loop keeps its
// own few PostgreSQL connections in non-blocking pipeline mode, registered
// with the loop, and a statement's reply runs on the loop once its result has
// arrived. Several statements may be in flight on one connection; each goes
// out with the sync point that its sharing gives it (pg/statement.hpp): one
// of its own, one for the reads of its round, or one for its commit group,
// whose members a failure of one of them sends again.
//
// A loop's connections are opened when first needed and kept; one found
// broken fails what was in flight on it with the client's message (never a
// success) and is dropped, and the next statement opens a fresh one, to
// whichever server of a multi-host connection string qualifies
// (target_session_attrs). One whose server refused a write as read-only (a
// standby, a demoted primary) takes no more statements and is dropped once
// those on it are answered. A new connection is
// opened while every open one of the loop is busy and the bound shared by
// the loops allows; beyond that statements queue behind the least busy one.
// The connections live as long as their loop: they close when the loop is
// destroyed, and replies still pending then are dropped without being run.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "base/tally.hpp"
#include "pg/connect_plan.hpp"
#include "pg/result.hpp"
#include "pg/statement.hpp"
#include "pg/stats.hpp"

namespace boost::asio {
class io_context;
}

namespace pg {

// The statement's answer as the server gave it, failures included with
// every field of the report (a refused prepare, a failed execution, a
// commit that failed at the sync point), or an error when there is no
// answer: a lost connection, a connection that could not be made.
using Reply = std::function<void(base::Result<Result>)>;

// How many connections the loops of one owner have open together, and what
// they are doing: plain numbers for whoever reports on them.
struct PipelineBudget {
  std::atomic<size_t> open{0};
  std::atomic<size_t> busy{0};                        // open connections with statements on them
  std::atomic<size_t> statements{0};                  // given and not answered yet
  base::Histogram commitGroups{CommitGroupBounds()};  // writes per commit group sent
};

// A snapshot of a budget's numbers.
PipelineStats ReadStats(const PipelineBudget& budget);

struct PipelineSettings {
  std::string dsn;
  // Connections all loops together may open; a loop that has none may
  // always open one, so no loop is ever left without.
  size_t maxConnections = 1;
  // Identifies the settings' owner: loops keep one set of connections per key.
  uint64_t key = 0;
  std::shared_ptr<PipelineBudget> budget = std::make_shared<PipelineBudget>();
  // Hosts recently silent, tried last by every loop (share it with the
  // owner's blocking pool, so each learns what the other saw).
  std::shared_ptr<SilentHosts> silentHosts = std::make_shared<SilentHosts>();
};

// A fresh key for a new owner of pipeline settings.
uint64_t NewPipelineKey();

// Runs the statement on one of the loop's connections for `settings.key`
// and calls `reply` on the loop with the outcome. Safe from any thread.
void RunOnLoop(boost::asio::io_context& loop, const PipelineSettings& settings,
               const Statement& statement, Params params, Reply reply);

}  // namespace pg
