#pragma once
// The connection pool of one database alias: the shared libpq pool, with
// its failures as the ORM's client errors. Internal to the ORM.
#include <cstddef>
#include <memory>
#include <string_view>
#include <utility>

#include "cairn/orm/error.hpp"
#include "pg/pool.hpp"

namespace cairn::orm::detail {

using PgResult = pg::Result;
using Lease = pg::Lease;

class Pool {
 public:
  // `silent`: the hosts found silent, shared with the event loops'
  // connections to the same database.
  Pool(std::string_view dsn, size_t maxOpen, std::shared_ptr<pg::SilentHosts> silent)
      : pool_(dsn, maxOpen, std::move(silent)) {}

  // An idle connection that is still sound, else a new one while fewer
  // than the bound are open, else waits until one is handed back.
  Result<Lease> Acquire() {
    auto lease = pool_.Acquire();
    if (!lease) {
      return Error{ErrorKind::Client, lease.error().message, {}};
    }
    return std::move(*lease);
  }

  // Closes the idle connections.
  void Close() { pool_.Close(); }

  // One SELECT 1 round trip.
  Status Ping() {
    if (auto pinged = pg::Ping(pool_); !pinged) {
      return Error{ErrorKind::Client, pinged.error().message, {}};
    }
    return {};
  }

 private:
  pg::Pool pool_;
};

}  // namespace cairn::orm::detail
