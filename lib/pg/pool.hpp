#pragma once
// A pool of blocking PostgreSQL connections shared by every thread of a
// process. Connections are opened when first needed, kept open while idle
// and reused (most recently used first); an idle connection that the server
// has closed meanwhile is dropped before it is handed out, and one left
// unfit for reuse (broken, in a transaction or pipeline) is closed when its
// lease ends. At the bound, callers wait for a free one.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "pg/connect_plan.hpp"
#include "pg/connection_string.hpp"
#include "pg/result.hpp"
#include "pg/statement.hpp"

struct pg_conn;

namespace pg {

// One blocking connection and which of its user's statements are prepared
// on it.
struct PooledConnection {
  struct Finish {
    void operator()(pg_conn* conn) const;
  };
  std::unique_ptr<pg_conn, Finish> pg;
  PreparedSlots prepared;
};

class Lease;

class Pool {
 public:
  // maxConnections 0 means no bound.
  // Each new connection runs kSessionSettings once, before its first lease,
  // and carries the keepalives of WithKeepalives. A new connection tries
  // the hosts in ConnectAttempts' order, those `silent` names last.
  Pool(std::string_view dsn, size_t maxConnections,
       std::shared_ptr<SilentHosts> silent = std::make_shared<SilentHosts>())
      : dsn_(WithKeepalives(dsn)), max_(maxConnections), silent_(std::move(silent)) {}
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // An idle connection that is still sound, else a new one while fewer than
  // the bound are open, else waits until one is handed back. A failed
  // connect gives libpq's message on one line.
  base::Result<Lease> Acquire();
  // Closes the idle connections.
  void Close();
  size_t maxConnections() const { return max_; }

 private:
  friend class Lease;
  void release(PooledConnection conn);
  std::unique_ptr<pg_conn, PooledConnection::Finish> connect(std::string& failures) const;

  const std::string dsn_;
  const size_t max_;
  const std::shared_ptr<SilentHosts> silent_;

  std::mutex mutex_;                    // guards idle_ and open_
  std::condition_variable freed_;       // a connection was handed back or closed
  std::vector<PooledConnection> idle_;  // most recently used last
  size_t open_ = 0;                     // open or being opened, idle or leased
};

// A connection taken from the pool; handed back (or closed, when it is no
// longer fit for reuse) when the lease ends.
class Lease {
 public:
  Lease(Pool& pool, PooledConnection conn) : pool_(&pool), conn_(std::move(conn)) {}
  Lease(Lease&& other) noexcept = default;
  Lease& operator=(Lease&&) = delete;
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  ~Lease() {
    if (conn_.pg) {
      if (discard_) {
        conn_.pg.reset();  // closed; the pool counts it gone
      }
      pool_->release(std::move(conn_));
    }
  }

  // Runs the statement and waits for its answer: the server's result,
  // failures included with every field of the report (a refused prepare, a
  // failed execution), or an error when there is no answer (a lost
  // connection: libpq's message on one line). A statement not prepared on
  // this connection yet (always, for the unnamed one) goes out with its
  // prepare in one round trip. A connection whose server refused a write as
  // read-only is closed when the lease ends: a new one may find the server
  // that takes writes.
  base::Result<Result> Exec(const Statement& statement, const Params& params);

 private:
  friend base::Status Ping(Pool& pool, std::chrono::milliseconds timeout);
  pg_conn* pg() const { return conn_.pg.get(); }
  bool prepared(const Statement& st) const { return conn_.prepared.Has(st); }
  void setPrepared(const Statement& st, bool prepared) { conn_.prepared.Set(st, prepared); }

  Pool* pool_;
  PooledConnection conn_;
  bool discard_ = false;
};

// One cheap round trip (SELECT 1) on a connection of the pool: whether the
// database answers within `timeout` (connecting is bounded by the
// connection string's connect_timeout).
base::Status Ping(Pool& pool, std::chrono::milliseconds timeout = std::chrono::seconds(2));

}  // namespace pg
