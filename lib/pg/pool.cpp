#include "pg/pool.hpp"

#include <poll.h>

#include <cerrno>
#include <utility>

namespace pg {

bool StatementVanished(const PGresult* result) {
  const char* state = PQresultErrorField(result, PG_DIAG_SQLSTATE);
  return state != nullptr && std::string_view(state) == "26000";
}

bool RefusedAsReadOnly(const PGresult* result) {
  const char* state = PQresultErrorField(result, PG_DIAG_SQLSTATE);
  return state != nullptr && std::string_view(state) == "25006";
}

base::Status Ping(Pool& pool, std::chrono::milliseconds timeout) {
  auto lease = pool.Acquire();
  if (!lease) {
    return lease.error();
  }
  PGconn* pg = lease->pg();
  if (PQsendQuery(pg, "SELECT 1") == 0) {
    return base::Error{OneLine(PQerrorMessage(pg))};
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
      return base::Error{"no answer to SELECT 1 within " + std::to_string(timeout.count()) + " ms"};
    }
    if (PQconsumeInput(pg) == 0) {
      return base::Error{OneLine(PQerrorMessage(pg))};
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
    return base::Error{error.empty() ? OneLine(PQerrorMessage(pg)) : error};
  }
  return {};
}

bool StillUsable(PGconn* pg) {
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

bool fitForReuse(PGconn* pg) {
  return PQstatus(pg) == CONNECTION_OK && PQtransactionStatus(pg) == PQTRANS_IDLE &&
         PQpipelineStatus(pg) == PQ_PIPELINE_OFF;
}

}  // namespace

std::string OneLine(std::string_view message) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  std::string out;
  size_t i = 0;
  while (i < message.size()) {
    const char c = message[i];
    if (c != '\n' && c != '\r') {
      out.push_back(c);
      ++i;
      continue;
    }
    // A line break and the blanks around it become one space.
    while (!out.empty() && space(out.back())) {
      out.pop_back();
    }
    while (i < message.size() && space(message[i])) {
      ++i;
    }
    if (!out.empty() && i < message.size()) {
      out.push_back(' ');
    }
  }
  return out;
}

base::Result<Lease> Pool::Acquire() {
  std::unique_lock lock(mutex_);
  for (;;) {
    while (!idle_.empty()) {
      Connection conn = std::move(idle_.back());
      idle_.pop_back();
      lock.unlock();
      if (StillUsable(conn.pg.get())) {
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

  Conn pg(PQconnectdb(dsn_.c_str()));
  if (pg && PQstatus(pg.get()) == CONNECTION_OK) {
    PQsetNoticeProcessor(pg.get(), ignoreNotice, nullptr);
    return Lease(*this, Connection{std::move(pg), {}});
  }
  std::string message = pg ? OneLine(PQerrorMessage(pg.get())) : "out of memory for a connection";
  pg.reset();
  {
    const std::lock_guard relock(mutex_);
    --open_;
  }
  freed_.notify_one();
  return base::Error{std::move(message)};
}

void Pool::release(Connection conn) {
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
  std::vector<Connection> closing;
  {
    const std::lock_guard lock(mutex_);
    closing.swap(idle_);
    open_ -= closing.size();
  }
  closing.clear();
  freed_.notify_all();
}

}  // namespace pg
