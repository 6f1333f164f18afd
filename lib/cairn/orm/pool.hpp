#pragma once
// The connection pool of one database alias. Internal to the ORM: the one
// header that includes libpq.
#include <libpq-fe.h>

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cairn/orm/error.hpp"

namespace cairn::orm::detail {

struct PgConnClose {
  void operator()(PGconn* conn) const { PQfinish(conn); }
};
using PgConn = std::unique_ptr<PGconn, PgConnClose>;

struct PgResultClear {
  void operator()(PGresult* result) const { PQclear(result); }
};
using PgResult = std::unique_ptr<PGresult, PgResultClear>;

// One connection and the statements already prepared on it (by index).
struct Connection {
  PgConn pg;
  std::vector<bool> prepared;
};

// libpq's messages end in a line feed and may span lines ("...failed:
// Connection refused\n\tIs the server running..."); this makes one line.
std::string OneLine(std::string_view message);

class Lease;

class Pool {
 public:
  Pool(std::string dsn, size_t maxOpen) : dsn_(std::move(dsn)), max_(maxOpen) {}
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // An idle connection that is still sound, else a new one while fewer
  // than the bound are open, else waits until one is handed back.
  Result<Lease> Acquire();

  // Closes the idle connections.
  void Close();

 private:
  friend class Lease;
  void release(Connection conn);

  const std::string dsn_;
  const size_t max_;  // 0: no bound

  std::mutex mutex_;               // guards idle_ and open_
  std::condition_variable freed_;  // a connection was handed back or closed
  std::vector<Connection> idle_;   // most recently used last
  size_t open_ = 0;                // open or being opened, idle or leased
};

// A connection taken from the pool. When the lease ends it goes back to the
// pool, or is closed when it is no longer fit for reuse.
class Lease {
 public:
  Lease(Pool& pool, Connection conn) : pool_(&pool), conn_(std::move(conn)) {}
  Lease(Lease&& other) noexcept = default;
  Lease& operator=(Lease&&) = delete;
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  ~Lease() {
    if (pool_ != nullptr && conn_.pg) {
      pool_->release(std::move(conn_));
    }
  }

  PGconn* pg() const { return conn_.pg.get(); }
  std::vector<bool>& prepared() { return conn_.prepared; }

 private:
  Pool* pool_;
  Connection conn_;
};

}  // namespace cairn::orm::detail
