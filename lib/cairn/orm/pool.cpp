#include "cairn/orm/pool.hpp"

#include <poll.h>

#include <utility>

namespace cairn::orm::detail {
namespace {

// A pooled connection may have been closed by the server while it sat idle
// (a restart, an administrator's terminate). Such a socket is readable: the
// server's last message or the end of the stream is waiting there. Nothing
// else is sent to an idle connection that runs no LISTEN, so a readable one
// is closed rather than trusted.
bool stillSound(PGconn* pg) {
  if (PQstatus(pg) != CONNECTION_OK) {
    return false;
  }
  pollfd p{PQsocket(pg), POLLIN, 0};
  return p.fd >= 0 && poll(&p, 1, 0) == 0;
}

// Server notices (a NOTICE from a trigger, a warning) are not the
// program's console output.
void ignoreNotice(void* /*arg*/, const char* /*message*/) {}

bool reusable(PGconn* pg) {
  return PQstatus(pg) == CONNECTION_OK && PQtransactionStatus(pg) == PQTRANS_IDLE;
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

Result<Lease> Pool::Acquire() {
  std::unique_lock lock(mutex_);
  for (;;) {
    while (!idle_.empty()) {
      Connection conn = std::move(idle_.back());
      idle_.pop_back();
      lock.unlock();
      if (stillSound(conn.pg.get())) {
        return Lease(*this, std::move(conn));
      }
      conn.pg.reset();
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

  PgConn pg(PQconnectdb(dsn_.c_str()));
  if (!pg || PQstatus(pg.get()) != CONNECTION_OK) {
    Error error{ErrorKind::Client,
                pg ? OneLine(PQerrorMessage(pg.get())) : "out of memory for a connection",
                {}};
    pg.reset();
    {
      const std::lock_guard guard(mutex_);
      --open_;
    }
    freed_.notify_one();
    return error;
  }
  PQsetNoticeProcessor(pg.get(), ignoreNotice, nullptr);
  return Lease(*this, Connection{std::move(pg), {}});
}

void Pool::release(Connection conn) {
  if (reusable(conn.pg.get())) {
    {
      const std::lock_guard guard(mutex_);
      idle_.push_back(std::move(conn));
    }
    freed_.notify_one();
    return;
  }
  conn.pg.reset();
  {
    const std::lock_guard guard(mutex_);
    --open_;
  }
  freed_.notify_one();
}

void Pool::Close() {
  std::vector<Connection> closing;
  {
    const std::lock_guard guard(mutex_);
    closing.swap(idle_);
    open_ -= closing.size();
  }
  closing.clear();
  freed_.notify_all();
}

}  // namespace cairn::orm::detail
