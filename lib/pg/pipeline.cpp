#include "pg/pipeline.hpp"

#include <algorithm>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

namespace pg {
namespace asio = boost::asio;
using boost::system::error_code;

void Params::Int8(int64_t n) {
  std::string bytes(8, '\0');
  auto u = static_cast<uint64_t>(n);
  for (int i = 7; i >= 0; --i) {
    bytes[static_cast<size_t>(i)] = static_cast<char>(u & 0xFF);
    u >>= 8;
  }
  values_.push_back(std::move(bytes));
  lengths_.push_back(8);
  formats_.push_back(1);
}

void Params::Text(std::string_view text) {
  values_.emplace_back(text);
  lengths_.push_back(static_cast<int>(text.size()));
  formats_.push_back(1);
}

std::vector<const char*> Params::pointers() const {
  std::vector<const char*> out;
  out.reserve(values_.size());
  for (const auto& v : values_) {
    out.push_back(v.data());
  }
  return out;
}

uint64_t NewPipelineKey() {
  static std::atomic<uint64_t> next{0};
  return ++next;
}

namespace {

std::string errorText(PGconn* pg, std::string_view fallback) {
  std::string message = OneLine(pg != nullptr ? PQerrorMessage(pg) : "");
  return message.empty() ? std::string(fallback) : message;
}

struct Job {
  const Statement* statement;
  Params params;
  Reply reply;
  bool alone = false;  // sent again after its group failed: in a group of its own

  Sharing sharing() const { return alone ? Sharing::kAlone : statement->sharing; }
};

// A reply to run once the lock is released, with its outcome.
struct Outcome {
  Reply reply;
  base::Result<Result> result;
};
using Outcomes = std::vector<Outcome>;

// A statement sent on a connection, waiting for its results: the prepare's
// (when one was sent), the execution's, then the sync point's.
struct InFlight {
  Job job;
  bool endsGroup;              // its sync point follows it
  bool atExecution;            // the prepare's results, if any, are all in
  bool aborted = false;        // not run: an earlier statement of its group failed
  bool prepareFailed = false;  // its result is the prepare's failure
  Result result;

  bool failed() const {
    if (aborted || !result) {
      return true;
    }
    const ExecStatusType status = PQresultStatus(result.get());
    return status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK;
  }
};

class Loop;

// One connection of a loop. Its state is guarded by the loop's mutex.
struct Connection {
  enum State { kConnecting, kReady, kBroken };

  Conn pg;
  std::optional<asio::posix::stream_descriptor> socket;  // PQsocket's, libpq owns it
  std::optional<asio::steady_timer> connectTimer;        // the connect_timeout, if any
  State state = kConnecting;
  // The server reported, between statements, that it is closing the
  // connection (an administrator's terminate, a shutdown).
  bool closing = false;
  PostgresPollingStatusType connectWait = PGRES_POLLING_WRITING;
  std::vector<bool> prepared;
  std::vector<std::vector<Job>> waiting;  // groups given before it was ready
  size_t waitingJobs = 0;
  std::deque<InFlight> inFlight;
  // Statements of the commit group in flight whose results are in, held
  // until the group's sync point tells whether they were committed.
  std::vector<InFlight> held;
  Result groupError;         // the server's report when the group's commit failed
  bool reading = false;      // a wait for input is outstanding
  bool writing = false;      // a wait to finish a flush is outstanding
  bool flushing = false;     // libpq holds output that did not fit the socket yet
  bool countedBusy = false;  // counted in the budget's busy connections

  size_t load() const { return waitingJobs + inFlight.size() + held.size(); }
};
using ConnectionPtr = std::shared_ptr<Connection>;

// The connections of one loop for one owner's settings.
class Loop {
 public:
  Loop(asio::io_context& io, PipelineSettings settings) : io_(io), settings_(std::move(settings)) {}
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  void Run(const Statement& statement, Params params, Reply reply) {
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

  // Drops every connection; what was pending is destroyed unrun, outside
  // the lock, since a reply's destruction may run code of its owner.
  void Shutdown() {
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
        closeSocket(*conn);
        conn->connectTimer.reset();
        conn->state = Connection::kBroken;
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
    settings_.budget->statements.fetch_sub(jobs.size() + sent.size(), std::memory_order_relaxed);
  }

 private:
  // Statements that may share a round trip, given while the loop runs its
  // current round of ready handlers, go out after that round: the reads as
  // one group, the commit-sharing writes as another.
  void batch(Job job) {
    (job.sharing() == Sharing::kReads ? reads_ : commits_).push_back(std::move(job));
    scheduleFlush();
  }

  void scheduleFlush() {
    if (flushPosted_) {
      return;
    }
    flushPosted_ = true;
    asio::post(io_, [this] {
      Outcomes outcomes;
      {
        std::lock_guard lock(mutex_);
        flushPosted_ = false;
        dispatch(std::exchange(reads_, {}), outcomes);
        dispatchCommits(outcomes);
        accountAll();
      }
      deliver(std::move(outcomes));
    });
  }

  // At most this many commit groups of a loop are in flight. Writes coming
  // meanwhile wait for one of them to finish and then go out together: the
  // busier the loop, the larger its groups and the fewer its commits.
  static constexpr size_t kCommitGroupsInFlight = 2;

  void dispatchCommits(Outcomes& outcomes) {
    if (commits_.empty()) {
      return;
    }
    const auto inFlight = std::count_if(conns_.begin(), conns_.end(), [](const ConnectionPtr& c) {
      return !c->held.empty() ||
             std::any_of(c->inFlight.begin(), c->inFlight.end(),
                         [](const InFlight& f) { return f.job.sharing() == Sharing::kCommit; });
    });
    if (static_cast<size_t>(inFlight) < kCommitGroupsInFlight) {
      dispatch(std::exchange(commits_, {}), outcomes);
    }
  }

  void dispatchAlone(Job job, Outcomes& outcomes) {
    std::vector<Job> one;
    one.push_back(std::move(job));
    dispatch(std::move(one), outcomes);
  }

  // Sends the jobs, which share one way of sharing, as one group on a
  // connection, or queues them there until it is ready.
  void dispatch(std::vector<Job> jobs, Outcomes& outcomes) {
    if (jobs.empty()) {
      return;
    }
    if (jobs.front().sharing() == Sharing::kCommit) {
      settings_.budget->commitGroups.Observe(static_cast<double>(jobs.size()));
    }
    ConnectionPtr conn = pick(jobs.front().sharing() == Sharing::kReads);
    if (!conn) {
      for (auto& job : jobs) {
        outcomes.push_back({std::move(job.reply), base::Error{lastConnectError_}});
      }
      return;
    }
    if (conn->state != Connection::kReady) {
      conn->waitingJobs += jobs.size();
      conn->waiting.push_back(std::move(jobs));  // sent as a group once it is ready
      return;
    }
    sendGroup(conn, std::move(jobs), outcomes);
    startIo(conn, outcomes);
  }

  // Queues the jobs' messages on the connection, with one sync point after
  // the last, or after each one that is to be alone.
  void sendGroup(const ConnectionPtr& conn, std::vector<Job> jobs, Outcomes& outcomes) {
    for (size_t i = 0; i < jobs.size(); ++i) {
      const bool last = i + 1 == jobs.size() || jobs[i].sharing() == Sharing::kAlone ||
                        jobs[i + 1].sharing() != jobs[i].sharing();
      if (!send(conn, std::move(jobs[i]), last, outcomes)) {
        for (size_t j = i + 1; j < jobs.size(); ++j) {
          outcomes.push_back(
              {std::move(jobs[j].reply), base::Error{"lost the connection to the database"}});
        }
        return;
      }
    }
  }

  // The connection for the next group: the least busy one, or a new one
  // when that one is busy and the bound allows. Reads share connections
  // (a group of them costs a busy connection little); a write that waits
  // behind another waits for its commit, so writes spread wider.
  ConnectionPtr pick(bool reads) {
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

  // The least busy connection. An idle one that the server closed
  // meanwhile (a restart, an administrator's terminate), or said it is
  // closing, is dropped instead, before it could fail a statement.
  // A connection that is closing takes nothing new: it is dropped once
  // its statements are answered.
  ConnectionPtr leastBusyUsable() {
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
      if (!best || best->state != Connection::kReady || best->load() > 0 ||
          (StillUsable(best->pg.get()) && !best->closing)) {
        return best;
      }
      Outcomes none;
      fail(best, "", none);
    }
  }

  // Server notices are not the program's console output, so they are
  // dropped (libpq would print them on standard error). An error between
  // statements comes this way too: a fatal one is the server's last word
  // before it closes the connection.
  static void onNotice(void* arg, const PGresult* notice) {
    const char* severity = PQresultErrorField(notice, PG_DIAG_SEVERITY_NONLOCALIZED);
    if (severity != nullptr &&
        (std::string_view(severity) == "FATAL" || std::string_view(severity) == "PANIC")) {
      static_cast<Connection*>(arg)->closing = true;
    }
  }

  // Counts a connection more against the bound of all loops, if it allows.
  bool claimConnection() {
    auto& open = settings_.budget->open;
    size_t now = open.load();
    while (now < std::max<size_t>(settings_.maxConnections, 1)) {
      if (open.compare_exchange_weak(now, now + 1)) {
        return true;
      }
    }
    return false;
  }

  ConnectionPtr open() {
    auto conn = std::make_shared<Connection>();
    conn->pg.reset(PQconnectStart(settings_.dsn.c_str()));
    if (!conn->pg || PQstatus(conn->pg.get()) == CONNECTION_BAD) {
      lastConnectError_ = errorText(conn->pg.get(), "cannot connect to the database");
      return nullptr;
    }
    PQsetNoticeReceiver(conn->pg.get(), onNotice, conn.get());
    if (!attachSocket(*conn)) {
      lastConnectError_ = "cannot watch the database connection's socket";
      return nullptr;
    }
    conns_.push_back(conn);
    armConnectTimeout(conn);
    waitForConnect(conn);
    return conn;
  }

  // libpq applies the connection string's connect_timeout only when it
  // connects blocking; here the loop does: a connection still not made
  // when it expires fails with libpq's own message.
  void armConnectTimeout(const ConnectionPtr& conn) {
    const int seconds = connectTimeoutSeconds(conn->pg.get());
    if (seconds <= 0) {
      return;
    }
    conn->connectTimer.emplace(io_, std::chrono::seconds(seconds));
    conn->connectTimer->async_wait([this, conn](const error_code& ec) {
      Outcomes outcomes;
      {
        std::lock_guard lock(mutex_);
        if (!ec && conn->state == Connection::kConnecting) {
          lastConnectError_ = "timeout expired";
          fail(conn, lastConnectError_, outcomes);
        }
        accountAll();
      }
      deliver(std::move(outcomes));
    });
  }

  // The connection string's connect_timeout as libpq reads it: whole
  // seconds, and at least 2 when set at all.
  static int connectTimeoutSeconds(PGconn* pg) {
    std::unique_ptr<PQconninfoOption, decltype(&PQconninfoFree)> options(PQconninfo(pg),
                                                                         &PQconninfoFree);
    for (const PQconninfoOption* o = options.get(); o != nullptr && o->keyword != nullptr; ++o) {
      if (std::string_view(o->keyword) == "connect_timeout" && o->val != nullptr) {
        const int seconds = std::atoi(o->val);
        return seconds <= 0 ? 0 : std::max(seconds, 2);
      }
    }
    return 0;
  }

  // Registers libpq's current socket with the loop. While connecting,
  // libpq may close its socket and open another for the next address or
  // host, often under the same number, so `anew` registers it again
  // whatever its number.
  bool attachSocket(Connection& conn, bool anew = false) {
    const int fd = PQsocket(conn.pg.get());
    if (!anew && conn.socket && conn.socket->native_handle() == fd) {
      return true;
    }
    closeSocket(conn);
    if (fd < 0) {
      return false;
    }
    error_code ec;
    conn.socket.emplace(io_);
    conn.socket->assign(fd, ec);
    if (ec) {
      conn.socket.reset();
      return false;
    }
    return true;
  }

  // Stops watching the socket without closing it: libpq closes it.
  static void closeSocket(Connection& conn) {
    if (conn.socket) {
      error_code ignored;
      conn.socket->cancel(ignored);
      (void)conn.socket->release();
      conn.socket.reset();
    }
  }

  void waitForConnect(const ConnectionPtr& conn) {
    const auto direction = conn->connectWait == PGRES_POLLING_READING
                               ? asio::posix::stream_descriptor::wait_read
                               : asio::posix::stream_descriptor::wait_write;
    conn->socket->async_wait(direction, [this, conn](const error_code& ec) {
      Outcomes outcomes;
      {
        std::lock_guard lock(mutex_);
        if (ec || conn->state == Connection::kBroken) {
          if (conn->state != Connection::kBroken) {
            fail(conn, "lost the connection to the database while connecting", outcomes);
          }
        } else {
          continueConnect(conn, outcomes);
        }
        accountAll();
      }
      deliver(std::move(outcomes));
    });
  }

  void continueConnect(const ConnectionPtr& conn, Outcomes& outcomes) {
    PGconn* pg = conn->pg.get();
    conn->connectWait = PQconnectPoll(pg);
    switch (conn->connectWait) {
      case PGRES_POLLING_READING:
      case PGRES_POLLING_WRITING:
        if (!attachSocket(*conn, /*anew=*/true)) {
          fail(conn, errorText(pg, "cannot watch the database connection's socket"), outcomes);
          return;
        }
        waitForConnect(conn);
        return;
      case PGRES_POLLING_OK:
        break;
      default:
        lastConnectError_ = errorText(pg, "cannot connect to the database");
        fail(conn, lastConnectError_, outcomes);
        return;
    }
    if (PQsetnonblocking(pg, 1) != 0 || PQenterPipelineMode(pg) == 0 ||
        !attachSocket(*conn, /*anew=*/true)) {
      fail(conn, errorText(pg, "cannot set up the database connection"), outcomes);
      return;
    }
    conn->state = Connection::kReady;
    conn->connectTimer.reset();
    auto waiting = std::exchange(conn->waiting, {});
    conn->waitingJobs = 0;
    for (auto& group : waiting) {
      if (conn->state == Connection::kReady) {
        sendGroup(conn, std::move(group), outcomes);
      } else {
        for (auto& job : group) {
          outcomes.push_back(
              {std::move(job.reply), base::Error{"lost the connection to the database"}});
        }
      }
    }
    startIo(conn, outcomes);
  }

  // Queues the statement's messages, and a sync point when it ends its
  // group, on the connection. On failure the connection is dropped and
  // false returned.
  bool send(const ConnectionPtr& conn, Job job, bool endsGroup, Outcomes& outcomes) {
    PGconn* pg = conn->pg.get();
    const Statement& st = *job.statement;
    const bool named = st.name[0] != '\0';
    const bool prepare = !named || st.slot >= conn->prepared.size() || !conn->prepared[st.slot];
    const auto values = job.params.pointers();
    const bool sent =
        (!prepare || PQsendPrepare(pg, st.name, st.sql, st.paramCount, st.types) != 0) &&
        PQsendQueryPrepared(pg, st.name, job.params.count(), values.data(), job.params.lengths(),
                            job.params.formats(), 0) != 0 &&
        (!endsGroup || PQpipelineSync(pg) != 0);
    if (!sent) {
      const std::string message = errorText(pg, "lost the connection to the database");
      outcomes.push_back({std::move(job.reply), base::Error{message}});
      fail(conn, message, outcomes);
      return false;
    }
    if (named && prepare) {
      if (st.slot >= conn->prepared.size()) {
        conn->prepared.resize(st.slot + 1);
      }
      conn->prepared[st.slot] = true;  // statements behind this one use it
    }
    conn->inFlight.push_back({std::move(job), endsGroup, !prepare, false, false, nullptr});
    return true;
  }

  // After sending: push out what libpq still holds and wait for results.
  void startIo(const ConnectionPtr& conn, Outcomes& outcomes) {
    if (conn->state != Connection::kReady) {
      return;
    }
    const int flushed = PQflush(conn->pg.get());
    if (flushed < 0) {
      fail(conn, errorText(conn->pg.get(), "lost the connection to the database"), outcomes);
      return;
    }
    conn->flushing = flushed == 1;
    if (conn->flushing && !conn->writing) {
      conn->writing = true;
      conn->socket->async_wait(asio::posix::stream_descriptor::wait_write,
                               [this, conn](const error_code& ec) { onWritable(conn, ec); });
    }
    if (!conn->inFlight.empty() && !conn->reading) {
      conn->reading = true;
      conn->socket->async_wait(asio::posix::stream_descriptor::wait_read,
                               [this, conn](const error_code& ec) { onReadable(conn, ec); });
    }
  }

  void onWritable(const ConnectionPtr& conn, const error_code& ec) {
    Outcomes outcomes;
    {
      std::lock_guard lock(mutex_);
      conn->writing = false;
      if (conn->state == Connection::kReady) {
        if (ec) {
          fail(conn, "lost the connection to the database: " + ec.message(), outcomes);
        } else {
          startIo(conn, outcomes);
        }
      }
      accountAll();
    }
    deliver(std::move(outcomes));
  }

  void onReadable(const ConnectionPtr& conn, const error_code& ec) {
    Outcomes outcomes;
    {
      std::lock_guard lock(mutex_);
      conn->reading = false;
      if (conn->state == Connection::kReady) {
        if (ec) {
          fail(conn, "lost the connection to the database: " + ec.message(), outcomes);
        } else if (PQconsumeInput(conn->pg.get()) == 0) {
          fail(conn, errorText(conn->pg.get(), "lost the connection to the database"), outcomes);
        } else {
          collect(conn, outcomes);
          if (conn->closing && conn->load() == 0) {
            fail(conn, "", outcomes);  // nothing left on it: drop it now
          } else {
            startIo(conn, outcomes);
          }
        }
      }
      accountAll();
    }
    deliver(std::move(outcomes));
  }

  // Takes every result that has arrived and completes the statements whose
  // results are all in: at the end of the execution's results, or at the
  // sync point for the last of a group (and for every write of a commit
  // group, which waits for the commit).
  void collect(const ConnectionPtr& conn, Outcomes& outcomes) {
    PGconn* pg = conn->pg.get();
    int nullsInARow = 0;
    while (!conn->inFlight.empty() && PQisBusy(pg) == 0) {
      InFlight& front = conn->inFlight.front();
      Result result(PQgetResult(pg));
      if (!result) {
        if (PQstatus(pg) != CONNECTION_OK) {
          fail(conn, errorText(pg, "lost the connection to the database"), outcomes);
          return;
        }
        if (++nullsInARow > 1) {
          break;  // libpq has nothing more for now
        }
        if (!front.atExecution) {
          front.atExecution = true;  // the prepare's results are in
        } else if (!front.endsGroup) {
          InFlight done = std::move(front);
          conn->inFlight.pop_front();
          if (done.job.sharing() == Sharing::kCommit) {
            conn->held.push_back(std::move(done));
          } else {
            finishOne(done, outcomes);
          }
        }
        continue;
      }
      nullsInARow = 0;
      const ExecStatusType status = PQresultStatus(result.get());
      if (status == PGRES_PIPELINE_SYNC) {
        InFlight done = std::move(front);
        conn->inFlight.pop_front();
        if (done.job.sharing() == Sharing::kCommit) {
          finishCommitGroup(*conn, std::move(done), outcomes);
        } else {
          finishOne(done, outcomes);
        }
        continue;
      }
      if (status == PGRES_PIPELINE_ABORTED) {
        front.aborted = front.aborted || !front.prepareFailed;
        continue;
      }
      const bool failed = status == PGRES_FATAL_ERROR || status == PGRES_BAD_RESPONSE ||
                          status == PGRES_NONFATAL_ERROR;
      if (front.prepareFailed) {
        continue;
      }
      if (!front.atExecution) {
        if (failed) {
          // The prepare's report is the statement's answer, with every field.
          front.result = std::move(result);
          front.prepareFailed = true;
          forget(*conn, *front.job.statement);
        }
      } else if (!front.result) {
        if (failed && StatementVanished(result.get())) {
          forget(*conn, *front.job.statement);
        }
        if (failed && RefusedAsReadOnly(result.get())) {
          // A standby, or a primary since demoted: writes need another
          // server, which a new connection finds (target_session_attrs).
          conn->closing = true;
        }
        front.result = std::move(result);
      } else if (failed) {
        // An error after the execution's result: the commit at the sync
        // point failed.
        if (front.job.sharing() == Sharing::kCommit) {
          conn->groupError = std::move(result);
        } else {
          front.result = std::move(result);
        }
      }
    }
    for (auto& job : std::exchange(resend_, {})) {
      dispatchAlone(std::move(job), outcomes);
    }
  }

  static void forget(Connection& conn, const Statement& st) {
    if (st.name[0] != '\0' && st.slot < conn.prepared.size()) {
      conn.prepared[st.slot] = false;  // prepared again on the next use
    }
  }

  // A statement's results are all in. One that its group's failure kept
  // from running goes out again when it only reads.
  void finishOne(InFlight& done, Outcomes& outcomes) {
    if (done.aborted && done.job.sharing() == Sharing::kReads) {
      batch(std::move(done.job));
    } else if (done.aborted || !done.result) {
      outcomes.push_back({std::move(done.job.reply),
                          base::Error{done.aborted ? "the statement was not run: an earlier one "
                                                     "in its pipeline failed"
                                                   : "the database sent no result"}});
    } else {
      outcomes.push_back({std::move(done.job.reply), std::move(done.result)});
    }
  }

  // The sync point of a commit group is in: its writes were committed, and
  // get their results, unless one failed; then nothing was committed, the
  // first that failed gets its error and the others go out again, alone.
  void finishCommitGroup(Connection& conn, InFlight last, Outcomes& outcomes) {
    if (!commits_.empty()) {
      scheduleFlush();  // the writes waiting for this group go out next
    }
    std::vector<InFlight> group = std::exchange(conn.held, {});
    group.push_back(std::move(last));
    Result commitError = std::exchange(conn.groupError, nullptr);
    const bool committed =
        !commitError &&
        std::none_of(group.begin(), group.end(), [](const InFlight& f) { return f.failed(); });
    if (committed || group.size() == 1) {
      for (auto& done : group) {
        if (commitError && !done.failed()) {
          done.result = std::move(commitError);
        }
        finishOne(done, outcomes);
      }
      return;
    }
    bool blamed = commitError != nullptr;  // a failed commit blames nobody in particular
    for (auto& done : group) {
      if (!blamed && done.failed() && !done.aborted) {
        blamed = true;
        finishOne(done, outcomes);
      } else {
        done.job.alone = true;
        resend_.push_back(std::move(done.job));
      }
    }
  }

  // The connection is unusable: everything on it fails with `message` and
  // it is dropped; the next statement opens another.
  void fail(const ConnectionPtr& conn, const std::string& message, Outcomes& outcomes) {
    conn->state = Connection::kBroken;
    closeSocket(*conn);
    conn->connectTimer.reset();
    for (auto& group : conn->waiting) {
      for (auto& job : group) {
        outcomes.push_back({std::move(job.reply), base::Error{message}});
      }
    }
    conn->waitingJobs = 0;
    for (auto& sent : conn->inFlight) {
      outcomes.push_back({std::move(sent.job.reply), base::Error{message}});
    }
    for (auto& sent : conn->held) {
      outcomes.push_back({std::move(sent.job.reply), base::Error{message}});
    }
    conn->waiting.clear();
    conn->inFlight.clear();
    conn->held.clear();
    account(*conn);
    if (std::erase(conns_, conn) > 0) {
      settings_.budget->open.fetch_sub(1);
    }
    if (!commits_.empty()) {
      scheduleFlush();  // writes that waited for a group on this connection
    }
  }

  void deliver(Outcomes outcomes) const { deliverTo(*settings_.budget, std::move(outcomes)); }

  static void deliverTo(PipelineBudget& budget, Outcomes outcomes) {
    budget.statements.fetch_sub(outcomes.size(), std::memory_order_relaxed);
    for (auto& o : outcomes) {
      o.reply(std::move(o.result));
    }
  }

  // Replies decided inside Run go through the loop, so a reply never runs
  // inside the call that asked for it.
  void deliverLater(Outcomes outcomes) {
    if (!outcomes.empty()) {
      asio::post(io_, [budget = settings_.budget,
                       outcomes = std::make_shared<Outcomes>(std::move(outcomes))]() mutable {
        deliverTo(*budget, std::move(*outcomes));
      });
    }
  }

  // Keeps the budget's count of busy connections up to date with the
  // connection's load.
  void account(Connection& conn) const {
    const bool busy = conn.state != Connection::kBroken && conn.load() > 0;
    if (busy != conn.countedBusy) {
      conn.countedBusy = busy;
      if (busy) {
        settings_.budget->busy.fetch_add(1, std::memory_order_relaxed);
      } else {
        settings_.budget->busy.fetch_sub(1, std::memory_order_relaxed);
      }
    }
  }

  void accountAll() const {
    for (const auto& conn : conns_) {
      account(*conn);
    }
  }

  asio::io_context& io_;
  const PipelineSettings settings_;
  std::mutex mutex_;
  std::vector<ConnectionPtr> conns_;
  // Statements waiting for the end of the loop's round.
  std::vector<Job> reads_;
  std::vector<Job> commits_;
  bool flushPosted_ = false;
  std::vector<Job> resend_;  // writes of a failed commit group, to go out alone
  std::string lastConnectError_ = "cannot connect to the database";
};

// The loops' connection sets, one per owner, kept by the event loop itself
// so that they are closed when it is destroyed.
class PipelineService : public asio::execution_context::service {
 public:
  using key_type = PipelineService;
  static inline asio::execution_context::id id;

  explicit PipelineService(asio::execution_context& context)
      : asio::execution_context::service(context) {}

  Loop& For(asio::io_context& io, const PipelineSettings& settings) {
    std::lock_guard lock(mutex_);
    auto& loop = loops_[settings.key];
    if (!loop) {
      loop = std::make_unique<Loop>(io, settings);
    }
    return *loop;
  }

 private:
  void shutdown() override {
    std::map<uint64_t, std::unique_ptr<Loop>> loops;
    {
      std::lock_guard lock(mutex_);
      loops.swap(loops_);
    }
    for (auto& entry : loops) {
      entry.second->Shutdown();
    }
  }

  std::mutex mutex_;
  std::map<uint64_t, std::unique_ptr<Loop>> loops_;
};

}  // namespace

PipelineStats ReadStats(const PipelineBudget& budget) {
  PipelineStats stats;
  stats.open = budget.open.load(std::memory_order_relaxed);
  stats.busy = budget.busy.load(std::memory_order_relaxed);
  stats.statements = budget.statements.load(std::memory_order_relaxed);
  stats.commitGroups = budget.commitGroups.Read();
  return stats;
}

void RunOnLoop(asio::io_context& loop, const PipelineSettings& settings, const Statement& statement,
               Params params, Reply reply) {
  asio::use_service<PipelineService>(loop)
      .For(loop, settings)
      .Run(statement, std::move(params), std::move(reply));
}

}  // namespace pg
