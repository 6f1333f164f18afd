// The loop's connections: picking one for a group, opening one (its
// connect driven by the loop), pushing out what was sent and reading what
// comes back, and dropping one that broke with everything on it failed.
#include "pg/pipeline_loop.hpp"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <iterator>
#include <utility>

namespace pg::detail {

using boost::system::error_code;

void PipelineLoop::Run(const Statement& statement, Params params, Reply reply) {
  settings_.budget->statements.fetch_add(1, std::memory_order_relaxed);
  Outcomes outcomes;
  {
    std::lock_guard lock(mutex_);
    Job job{&statement, std::move(params), std::move(reply)};
    if (statement.sharing == Sharing::kAlone) {
      dispatchAlone(std::move(job), outcomes);
    } else {
      batch(std::move(job));
    }
    accountAll();
  }
  deliverLater(std::move(outcomes));
}

void PipelineLoop::Shutdown() {
  std::vector<ConnectionPtr> conns;
  std::vector<Job> jobs;
  std::vector<InFlight> sent;
  {
    std::lock_guard lock(mutex_);
    conns.swap(conns_);
    settings_.budget->open.fetch_sub(conns.size());
    jobs.swap(reads_);
    std::move(commits_.begin(), commits_.end(), std::back_inserter(jobs));
    commits_.clear();
    for (auto& conn : conns) {
      conn->Close();
      for (auto& group : conn->waiting) {
        std::move(group.begin(), group.end(), std::back_inserter(jobs));
      }
      std::move(conn->inFlight.begin(), conn->inFlight.end(), std::back_inserter(sent));
      std::move(conn->held.begin(), conn->held.end(), std::back_inserter(sent));
      conn->waiting.clear();
      conn->inFlight.clear();
      conn->held.clear();
      account(*conn);
    }
  }
  size_t replies = 0;
  for (const auto& job : jobs) {
    replies += job.replies();
  }
  for (const auto& s : sent) {
    replies += s.job.replies();
  }
  settings_.budget->statements.fetch_sub(replies, std::memory_order_relaxed);
}

// The connection for the next group: the least busy one, or a new one when
// that one is busy and the bound allows. Reads share connections (a group
// of them costs a busy connection little); a write that waits behind
// another waits for its commit, so writes spread wider.
ConnectionPtr PipelineLoop::pick(bool reads) {
  constexpr size_t kReadConnections = 2;  // per loop
  ConnectionPtr best = leastBusyUsable();
  if (best && (best->load() == 0 || (reads && conns_.size() >= kReadConnections))) {
    return best;
  }
  if (best && !claimConnection()) {
    return best;
  }
  if (!best) {
    settings_.budget->open.fetch_add(1);  // a loop may always have one
  }
  ConnectionPtr fresh = open();
  if (!fresh) {
    settings_.budget->open.fetch_sub(1);
  }
  return fresh ? fresh : best;
}

// The least busy connection. An idle one that the server closed meanwhile
// (a restart, an administrator's terminate), or said it is closing, is
// dropped instead, before it could fail a statement. A connection that is
// closing takes nothing new: it is dropped once its statements are
// answered.
ConnectionPtr PipelineLoop::leastBusyUsable() {
  for (;;) {
    ConnectionPtr best;
    ConnectionPtr drained;
    for (const auto& conn : conns_) {
      if (conn->closing) {
        if (conn->load() == 0) {
          drained = conn;
        }
      } else if (!best || conn->load() < best->load()) {
        best = conn;
      }
    }
    if (drained) {
      Outcomes none;
      fail(drained, "", none);
      continue;
    }
    // Reading what the server sent may show its last word (closing).
    if (!best || best->state != QueuedConnection::kReady || best->load() > 0 ||
        best->StillUsable()) {
      return best;
    }
    Outcomes none;
    fail(best, "", none);
  }
}

// Counts a connection more against the bound of all loops, if it allows.
bool PipelineLoop::claimConnection() {
  auto& open = settings_.budget->open;
  size_t now = open.load();
  while (now < std::max<size_t>(settings_.maxConnections, 1)) {
    if (open.compare_exchange_weak(now, now + 1)) {
      return true;
    }
  }
  return false;
}

ConnectionPtr PipelineLoop::open() {
  auto conn = std::make_shared<QueuedConnection>(io_);
  if (auto error = conn->Start(settings_.dsn, settings_.silentHosts)) {
    lastConnectError_ = std::move(*error);
    return nullptr;
  }
  conns_.push_back(conn);
  armConnectTimeout(conn);
  waitForConnect(conn);
  return conn;
}

// A host that has not answered when the connect_timeout expires is given
// up for the next one; with none left, the connection fails with every
// host's reason.
void PipelineLoop::armConnectTimeout(const ConnectionPtr& conn) {
  const int seconds = conn->ConnectTimeoutSeconds();
  if (seconds <= 0) {
    return;
  }
  conn->ConnectTimer(seconds).async_wait(
      [this, conn, attempt = conn->Attempt()](const error_code& ec) {
        Outcomes outcomes;
        {
          std::lock_guard lock(mutex_);
          if (!ec && conn->state == QueuedConnection::kConnecting && conn->Attempt() == attempt) {
            if (conn->NextHost(message::kConnectTimeout)) {
              armConnectTimeout(conn);
              waitForConnect(conn);
            } else {
              lastConnectError_ = conn->Failures();
              fail(conn, lastConnectError_, outcomes);
            }
          }
          accountAll();
        }
        deliver(std::move(outcomes));
      });
}

void PipelineLoop::waitForConnect(const ConnectionPtr& conn) {
  conn->AwaitConnect([this, conn, attempt = conn->Attempt()](const error_code& ec) {
    Outcomes outcomes;
    {
      std::lock_guard lock(mutex_);
      if (conn->Attempt() != attempt) {
        // A wait on a host given up: the next host's attempt has its own.
      } else if (ec || conn->state == QueuedConnection::kBroken) {
        if (conn->state != QueuedConnection::kBroken) {
          fail(conn, std::string(message::kLostWhileConnecting), outcomes);
        }
      } else {
        continueConnect(conn, outcomes);
      }
      accountAll();
    }
    deliver(std::move(outcomes));
  });
}

// Once connected, the groups given meanwhile go out, in the order given.
void PipelineLoop::continueConnect(const ConnectionPtr& conn, Outcomes& outcomes) {
  auto step = conn->ContinueConnect();
  switch (step.outcome) {
    case PipelinedConnection::ConnectStep::kAwaitSocket:
      waitForConnect(conn);
      return;
    case PipelinedConnection::ConnectStep::kNextHost:
      armConnectTimeout(conn);
      waitForConnect(conn);
      return;
    case PipelinedConnection::ConnectStep::kFailed:
      if (step.refused) {
        lastConnectError_ = step.error;
      }
      fail(conn, step.error, outcomes);
      return;
    case PipelinedConnection::ConnectStep::kConnected:
      break;
  }
  auto waiting = std::exchange(conn->waiting, {});
  conn->waitingJobs = 0;
  for (auto& group : waiting) {
    if (conn->state == QueuedConnection::kReady) {
      sendGroup(conn, std::move(group), outcomes);
    } else {
      for (auto& job : group) {
        FailJob(job, std::string(message::kLostConnection), outcomes);
      }
    }
  }
  startIo(conn, outcomes);
}

// After sending: push out what libpq still holds and wait for results.
void PipelineLoop::startIo(const ConnectionPtr& conn, Outcomes& outcomes) {
  if (conn->state != QueuedConnection::kReady) {
    return;
  }
  const int flushed = conn->Flush();
  if (flushed < 0) {
    fail(conn, conn->ErrorText(message::kLostConnection), outcomes);
    return;
  }
  conn->flushing = flushed == 1;
  if (conn->flushing && !conn->writing) {
    conn->writing = true;
    conn->AwaitWritable([this, conn](const error_code& ec) { onWritable(conn, ec); });
  }
  if (!conn->inFlight.empty() && !conn->reading) {
    conn->reading = true;
    conn->AwaitReadable([this, conn](const error_code& ec) { onReadable(conn, ec); });
  }
}

void PipelineLoop::onWritable(const ConnectionPtr& conn, const error_code& ec) {
  Outcomes outcomes;
  {
    std::lock_guard lock(mutex_);
    conn->writing = false;
    if (conn->state == QueuedConnection::kReady) {
      if (ec) {
        fail(conn, std::string(message::kLostConnection) + ": " + ec.message(), outcomes);
      } else {
        startIo(conn, outcomes);
      }
    }
    accountAll();
  }
  deliver(std::move(outcomes));
}

void PipelineLoop::onReadable(const ConnectionPtr& conn, const error_code& ec) {
  Outcomes outcomes;
  {
    std::lock_guard lock(mutex_);
    conn->reading = false;
    if (conn->state == QueuedConnection::kReady) {
      if (ec) {
        fail(conn, std::string(message::kLostConnection) + ": " + ec.message(), outcomes);
      } else if (!conn->ConsumeInput()) {
        fail(conn, conn->ErrorText(message::kLostConnection), outcomes);
      } else {
        collect(conn, outcomes);
        if (conn->closing && conn->load() == 0) {
          fail(conn, "", outcomes);  // nothing left on it: drop it now
        } else {
          startIo(conn, outcomes);
          if (conn->grown && conn->load() == 0) {
            closeWhenIdle(conn);
          }
        }
      }
    }
    accountAll();
  }
  deliver(std::move(outcomes));
}

// The connection is unusable: everything on it fails with `message` and it
// is dropped; the next statement opens another.
void PipelineLoop::fail(const ConnectionPtr& conn, const std::string& message, Outcomes& outcomes) {
  conn->Close();
  for (auto& group : conn->waiting) {
    for (auto& job : group) {
      FailJob(job, message, outcomes);
    }
  }
  conn->waitingJobs = 0;
  for (auto& sent : conn->inFlight) {
    FailJob(sent.job, message, outcomes);
  }
  for (auto& sent : conn->held) {
    FailJob(sent.job, message, outcomes);
  }
  conn->waiting.clear();
  conn->inFlight.clear();
  conn->held.clear();
  account(*conn);
  if (std::erase(conns_, conn) > 0) {
    settings_.budget->open.fetch_sub(1);
  }
  if (!commits_.empty() || !reads_.empty()) {
    scheduleFlush();  // statements that waited for a group on this connection
  }
}

// libpq keeps its output buffer at the largest size it ever grew to, for as
// long as the connection lives: one that carried a large statement is
// closed once it has been idle for a moment, so that the memory goes back,
// while a run of large statements still shares it. A statement given
// meanwhile makes the next drain arm the timer anew.
void PipelineLoop::closeWhenIdle(const ConnectionPtr& conn) {
  constexpr std::chrono::milliseconds kGrownIdle{1000};
  conn->IdleTimer(kGrownIdle).async_wait([this, conn](const error_code& ec) {
    if (ec) {
      return;  // re-armed, or the connection closed
    }
    Outcomes none;
    std::lock_guard lock(mutex_);
    if (conn->state == QueuedConnection::kReady && conn->load() == 0) {
      fail(conn, "", none);
      accountAll();
    }
  });
}

// A connection that could not be made or broke: each statement on it fails
// as unavailable, whatever the message says.
void FailJob(Job& job, const std::string& message, Outcomes& outcomes) {
  if (job.reads.empty()) {
    outcomes.push_back({std::move(job.reply), base::Error{message, base::ErrorCode::kUnavailable}});
    return;
  }
  for (auto& read : job.reads) {
    outcomes.push_back(
        {std::move(read.reply), base::Error{message, base::ErrorCode::kUnavailable}});
  }
}

void Deliver(PipelineBudget& budget, Outcomes outcomes) {
  budget.statements.fetch_sub(outcomes.size(), std::memory_order_relaxed);
  for (auto& o : outcomes) {
    // Each reply goes as soon as it has run, with what it holds (a
    // request's state, a large row): a round's replies never hold theirs
    // all at once.
    const Reply reply = std::move(o.reply);
    reply(std::move(o.result));
  }
}

void PipelineLoop::deliver(Outcomes outcomes) const {
  Deliver(*settings_.budget, std::move(outcomes));
}

// Replies decided inside Run go through the loop, so a reply never runs
// inside the call that asked for it.
void PipelineLoop::deliverLater(Outcomes outcomes) {
  if (!outcomes.empty()) {
    boost::asio::post(io_, [budget = settings_.budget,
                            outcomes = std::make_shared<Outcomes>(std::move(outcomes))]() mutable {
      Deliver(*budget, std::move(*outcomes));
    });
  }
}

// Keeps the budget's count of busy connections up to date with the
// connection's load.
void PipelineLoop::account(QueuedConnection& conn) const {
  const bool busy = conn.state != QueuedConnection::kBroken && conn.load() > 0;
  if (busy != conn.countedBusy) {
    conn.countedBusy = busy;
    if (busy) {
      settings_.budget->busy.fetch_add(1, std::memory_order_relaxed);
    } else {
      settings_.budget->busy.fetch_sub(1, std::memory_order_relaxed);
    }
  }
}

void PipelineLoop::accountAll() const {
  for (const auto& conn : conns_) {
    account(*conn);
  }
}

}  // namespace pg::detail
