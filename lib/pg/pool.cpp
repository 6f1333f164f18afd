#include "pg/pool.hpp"

#include <poll.h>

#include <cerrno>
#include <memory>
#include <utility>

#include "pg/connection_string.hpp"
#include "pg/handles.hpp"

namespace pg {

void PooledConnection::Finish::operator()(pg_conn* conn) const {
  PQfinish(conn);
}

base::Status Ping(Pool& pool, std::chrono::milliseconds timeout) {
  auto lease = pool.Acquire();
  if (!lease) {
    return lease.error();
  }
  PGconn* pg = lease->pg();
  if (PQsendQuery(pg, "SELECT 1") == 0) {
    return base::Error{OneLine(PQerrorMessage(pg)), base::ErrorCode::kUnavailable};
  }
  // Waits for the answer, but not for ever: a server that stopped
  // answering (not one that closed the connection) would hold the caller
  // until the operating system gives up on the connection. A connection
  // left mid-query is closed when the lease ends.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (PQisBusy(pg) != 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd readable{PQsocket(pg), POLLIN, 0};
    if (left.count() <= 0 || ::poll(&readable, 1, static_cast<int>(left.count())) == 0) {
      return base::Error{"no answer to SELECT 1 within " + std::to_string(timeout.count()) + " ms",
                         base::ErrorCode::kUnavailable};
    }
    if (PQconsumeInput(pg) == 0) {
      return base::Error{OneLine(PQerrorMessage(pg)), base::ErrorCode::kUnavailable};
    }
  }
  bool answered = false;
  std::string error;
  while (Result result{PQgetResult(pg)}) {
    if (PQresultStatus(result.get()) == PGRES_TUPLES_OK) {
      answered = true;
    } else {
      error = OneLine(PQresultErrorMessage(result.get()));
    }
  }
  if (!answered || !error.empty()) {
    return base::Error{error.empty() ? OneLine(PQerrorMessage(pg)) : error,
                       base::ErrorCode::kUnavailable};
  }
  return {};
}

bool detail::StillUsable(PGconn* pg) {
  if (PQstatus(pg) != CONNECTION_OK) {
    return false;
  }
  const int fd = PQsocket(pg);
  for (int round = 0; round < 4; ++round) {
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, 0);
    if (ready == 0) {
      return true;
    }
    if (ready < 0) {
      return errno == EINTR;
    }
    if ((p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
      return false;
    }
    if (PQconsumeInput(pg) == 0 || PQstatus(pg) != CONNECTION_OK) {
      return false;
    }
    while (PGnotify* notify = PQnotifies(pg)) {
      PQfreemem(notify);
    }
  }
  return PQstatus(pg) == CONNECTION_OK;
}

namespace {

// Server notices (a NOTICE from a trigger, a warning) are not the
// program's console output: they are dropped instead of going to standard
// error, libpq's default.
void ignoreNotice(void* /*arg*/, const char* /*message*/) {}

// One round trip on a connection just made; false (libpq holding the
// server's message) when the server refused it.
bool applySessionSettings(PGconn* pg) {
  const std::unique_ptr<PGresult, decltype(&PQclear)> result(PQexec(pg, kSessionSettings),
                                                             &PQclear);
  return result && PQresultStatus(result.get()) == PGRES_TUPLES_OK;
}

bool fitForReuse(PGconn* pg) {
  return PQstatus(pg) == CONNECTION_OK && PQtransactionStatus(pg) == PQTRANS_IDLE &&
         PQpipelineStatus(pg) == PQ_PIPELINE_OFF;
}

}  // namespace

// Host by host, each within its own connect_timeout (libpq's blocking
// connect keeps the time), the silent ones last; a connect that used up its
// time-out notes its host silent. Null when none was made, with every
// host's reason in `failures`.
std::unique_ptr<pg_conn, PooledConnection::Finish> Pool::connect(std::string& failures) const {
  for (const ConnectAttempt& attempt : silent_->Order(ConnectAttempts(dsn_))) {
    const auto started = std::chrono::steady_clock::now();
    decltype(PooledConnection::pg) pg(PQconnectdb(attempt.dsn.c_str()));
    if (!pg) {
      failures = message::kNoMemoryForConnection;
      return nullptr;
    }
    if (PQstatus(pg.get()) == CONNECTION_OK) {
      silent_->NoteAnswered(attempt.host);
      return pg;
    }
    const int timeout = detail::ConnectTimeoutSeconds(pg.get());
    if (timeout > 0 &&
        std::chrono::steady_clock::now() - started >= std::chrono::seconds(timeout)) {
      silent_->NoteSilent(attempt.host);
    }
    failures += failures.empty() ? "" : "; ";
    failures += detail::ErrorText(pg.get(), message::kCannotConnect);
  }
  return nullptr;
}

base::Result<Lease> Pool::Acquire() {
  std::unique_lock lock(mutex_);
  for (;;) {
    while (!idle_.empty()) {
      PooledConnection conn = std::move(idle_.back());
      idle_.pop_back();
      lock.unlock();
      if (detail::StillUsable(conn.pg.get())) {
        return Lease(*this, std::move(conn));
      }
      conn.pg.reset();  // closed outside the lock
      lock.lock();
      --open_;
    }
    if (max_ == 0 || open_ < max_) {
      break;
    }
    freed_.wait(lock);
  }
  ++open_;
  lock.unlock();

  std::string message;
  decltype(PooledConnection::pg) pg = connect(message);
  if (pg) {
    PQsetNoticeProcessor(pg.get(), ignoreNotice, nullptr);
    if (applySessionSettings(pg.get())) {
      return Lease(*this, PooledConnection{std::move(pg), {}});
    }
    message = detail::ErrorText(pg.get(), message::kCannotSetUp);
  }
  pg.reset();
  {
    const std::lock_guard relock(mutex_);
    --open_;
  }
  freed_.notify_one();
  return base::Error{std::move(message), base::ErrorCode::kUnavailable};
}

void Pool::release(PooledConnection conn) {
  if (fitForReuse(conn.pg.get())) {
    {
      const std::lock_guard lock(mutex_);
      idle_.push_back(std::move(conn));
    }
    freed_.notify_one();
    return;
  }
  conn.pg.reset();
  {
    const std::lock_guard lock(mutex_);
    --open_;
  }
  freed_.notify_one();
}

void Pool::Close() {
  std::vector<PooledConnection> closing;
  {
    const std::lock_guard lock(mutex_);
    closing.swap(idle_);
    open_ -= closing.size();
  }
  closing.clear();
  freed_.notify_all();
}

base::Result<Result> Lease::Exec(const Statement& st, const Params& params) {
  PGconn* pg = conn_.pg.get();
  const bool named = st.name[0] != '\0';
  const auto values = params.pointers();
  auto lost = [pg] {
    return base::Error{detail::ErrorText(pg, message::kLostConnection),
                       base::ErrorCode::kUnavailable};
  };
  auto answered = [this](Result result) {
    if (result.RefusedAsReadOnly()) {
      discard_ = true;
    }
    return result;
  };
  if (named && prepared(st)) {
    Result result(PQexecPrepared(pg, st.name, params.count(), values.data(), params.lengths(),
                                 params.formats(), 0));
    if (!result) {
      return lost();
    }
    if (result.StatementVanished()) {
      setPrepared(st, false);  // prepared again on the next use
    }
    return answered(std::move(result));
  }
  // A failure from here on leaves the connection in pipeline mode or busy;
  // the pool then closes it instead of reusing it.
  if (PQenterPipelineMode(pg) == 0 ||
      PQsendPrepare(pg, st.name, st.sql, detail::DeclaredCount(st.types), detail::Oids(st.types)) ==
          0 ||
      PQsendQueryPrepared(pg, st.name, params.count(), values.data(), params.lengths(),
                          params.formats(), 0) == 0 ||
      PQpipelineSync(pg) == 0) {
    return lost();
  }
  // Results: the prepare's, a NULL, the execution's, a NULL, the sync.
  Result results[2];
  size_t query = 0;
  bool synced = false;
  int nullsInARow = 0;
  while (!synced) {
    Result result(PQgetResult(pg));
    if (!result) {
      if (PQstatus(pg) != CONNECTION_OK || ++nullsInARow > 1) {
        break;
      }
      ++query;
      continue;
    }
    nullsInARow = 0;
    if (PQresultStatus(result.get()) == PGRES_PIPELINE_SYNC) {
      synced = true;
    } else if (query < 2 && !results[query]) {
      results[query] = std::move(result);
    }
  }
  if (synced) {
    PQexitPipelineMode(pg);
  }
  if (!results[0]) {
    return lost();
  }
  if (PQresultStatus(results[0].get()) != PGRES_COMMAND_OK) {
    return std::move(results[0]);  // the prepare's report is the statement's answer
  }
  if (named) {
    setPrepared(st, true);
  }
  if (!results[1]) {
    return lost();
  }
  return answered(std::move(results[1]));
}

}  // namespace pg
