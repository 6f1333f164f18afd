#pragma once
// The pool behind Db. Internal to the post store: it is the one place that
// includes libpq, and nothing outside post/ includes it.
#include <libpq-fe.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "post/db.hpp"

namespace post {

struct PgConnClose {
  void operator()(PGconn* conn) const { PQfinish(conn); }
};
using PgConn = std::unique_ptr<PGconn, PgConnClose>;

struct PgResultClear {
  void operator()(PGresult* result) const { PQclear(result); }
};
using PgResult = std::unique_ptr<PGresult, PgResultClear>;

// One connection and the named statements already prepared on it.
struct Connection {
  PgConn pg;
  unsigned prepared = 0;  // bit i set: statement i exists on this connection
};

class Lease;

class Db::Pool {
 public:
  Pool(std::string dsn, std::vector<std::string> secrets, size_t maxConnections);

  // An idle connection, else a new one while fewer than the bound are open,
  // else waits until one is handed back.
  base::Result<Lease> Acquire();

  size_t maxConnections() const { return max_; }

  // The message with every secret of the connection string masked.
  std::string Scrub(std::string_view message) const;

 private:
  friend class Lease;
  void Release(Connection conn);

  const std::string dsn_;
  const std::vector<std::string> secrets_;
  const size_t max_;

  std::mutex mutex_;               // guards idle_ and open_
  std::condition_variable freed_;  // a connection was handed back or closed
  std::vector<Connection> idle_;   // most recently used last
  size_t open_ = 0;                // open or being opened, idle or leased
};

// A connection taken from the pool; handed back (or closed, when it is no
// longer fit for reuse) when the lease ends.
class Lease {
 public:
  Lease(Db::Pool& pool, Connection conn) : pool_(&pool), conn_(std::move(conn)) {}
  Lease(Lease&& other) noexcept = default;
  Lease& operator=(Lease&&) = delete;
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  ~Lease() {
    if (conn_.pg) {
      pool_->Release(std::move(conn_));
    }
  }

  PGconn* pg() const { return conn_.pg.get(); }
  unsigned& prepared() { return conn_.prepared; }

 private:
  Db::Pool* pool_;
  Connection conn_;
};

}  // namespace post
