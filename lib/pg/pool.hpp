#pragma once
// A pool of PostgreSQL connections shared by every thread of a process, and
// the RAII handles of libpq. Connections are opened when first needed, kept
// open while idle and reused (most recently used first); an idle connection
// that the server has closed meanwhile is dropped before it is handed out,
// and one left unfit for reuse (broken, in a transaction or pipeline) is
// closed when its lease ends. At the bound, callers wait for a free one.
#include <libpq-fe.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace pg {

struct ConnClose {
  void operator()(PGconn* conn) const { PQfinish(conn); }
};
using Conn = std::unique_ptr<PGconn, ConnClose>;

struct ResultClear {
  void operator()(PGresult* result) const { PQclear(result); }
};
using Result = std::unique_ptr<PGresult, ResultClear>;

// One connection and which of its user's statements are prepared on it.
struct Connection {
  Conn pg;
  std::vector<bool> prepared;
};

// libpq's messages end in a line feed and may span lines ("...failed:
// Connection refused\n\tIs the server running..."); this makes one line.
std::string OneLine(std::string_view message);

// An idle connection is checked before reuse: a server that went away (a
// restart, an administrator's terminate, an idle timeout) has closed the
// socket or sent a last error, so it is readable although no query runs. A
// healthy idle socket is not; a notice that came meanwhile is read and
// dropped. False when the connection is no longer usable.
bool StillUsable(PGconn* pg);

// A named statement can disappear from a live session (DISCARD ALL, a
// connection pooler in between); the server then reports SQLSTATE 26000.
bool StatementVanished(const PGresult* result);

// A write refused by a server that only reads (SQLSTATE 25006): a standby,
// or a primary demoted since the connection was made.
bool RefusedAsReadOnly(const PGresult* result);

class Lease;

class Pool {
 public:
  // maxConnections 0 means no bound.
  Pool(std::string dsn, size_t maxConnections) : dsn_(std::move(dsn)), max_(maxConnections) {}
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
  void release(Connection conn);

  const std::string dsn_;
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
  Lease(Pool& pool, Connection conn) : pool_(&pool), conn_(std::move(conn)) {}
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

  // Closes the connection when the lease ends instead of handing it back:
  // its server refused a write as read-only, and a new connection may find
  // the one that takes writes.
  void Discard() { discard_ = true; }

  PGconn* pg() const { return conn_.pg.get(); }
  // Statement i of the pool's user is prepared on this connection.
  bool Prepared(size_t i) const { return i < conn_.prepared.size() && conn_.prepared[i]; }
  void SetPrepared(size_t i, bool prepared) {
    if (i >= conn_.prepared.size()) {
      conn_.prepared.resize(i + 1);
    }
    conn_.prepared[i] = prepared;
  }

 private:
  Pool* pool_;
  Connection conn_;
  bool discard_ = false;
};

// One cheap round trip (SELECT 1) on a connection of the pool: whether the
// database answers within `timeout` (connecting is bounded by the
// connection string's connect_timeout).
base::Status Ping(Pool& pool, std::chrono::milliseconds timeout = std::chrono::seconds(2));

}  // namespace pg
