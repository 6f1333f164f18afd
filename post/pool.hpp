#pragma once
// The pool behind Db: the shared libpq pool, with the connection string's
// secrets masked in every message it gives. Internal to the post store;
// nothing outside post/ includes it.
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "pg/pipeline.hpp"
#include "pg/pool.hpp"
#include "post/db.hpp"

namespace post {

using PgResult = pg::Result;
using Lease = pg::Lease;

class Db::Pool {
 public:
  Pool(std::string dsn, std::vector<std::string> secrets, size_t maxConnections);

  // An idle connection, else a new one while fewer than the bound are open,
  // else waits until one is handed back.
  base::Result<Lease> Acquire();

  size_t maxConnections() const { return pool_.maxConnections(); }

  // One SELECT 1 round trip; its error with the secrets masked.
  base::Status Ping();
  // What the event loops' connections are doing.
  pg::PipelineStats Stats() const { return pg::ReadStats(*pipeline_.budget); }

  // The message with every secret of the connection string masked.
  std::string Scrub(std::string_view message) const;

  // Where the event loops' connections go, and how many each loop may open.
  const pg::PipelineSettings& pipeline() const { return pipeline_; }

 private:
  pg::PipelineSettings pipeline_;  // before pool_, which shares its silent hosts
  pg::Pool pool_;
  const std::vector<std::string> secrets_;
};

}  // namespace post
