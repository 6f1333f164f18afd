#pragma once
// One non-blocking libpq connection in pipeline mode, watched by an event
// loop: being opened and polled until it is made, host by host of the
// connection string (each bounded by its connect_timeout), checked for a
// server that went
// away, and the messages of statements sent and their results read. It
// knows nothing of the statements' replies; the loop's connection set
// (pipeline_loop.hpp) decides what goes out and who gets what comes back.
// Internal to lib/pg.
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pg/connect_plan.hpp"
#include "pg/handles.hpp"
#include "pg/result.hpp"
#include "pg/statement.hpp"

namespace pg::detail {

class PipelinedConnection {
 public:
  enum State { kConnecting, kReady, kBroken };
  using Socket = boost::asio::posix::stream_descriptor;

  // How a step of connecting ended.
  struct ConnectStep {
    // kNextHost: that host failed, the next one is being tried (a new
    // attempt: its own time-out, its own socket to wait for).
    enum Outcome { kAwaitSocket, kNextHost, kConnected, kFailed } outcome;
    std::string error;     // for kFailed
    bool refused = false;  // the server could not be reached or refused us
  };

  explicit PipelinedConnection(boost::asio::io_context& io) : io_(io) {}
  PipelinedConnection(const PipelinedConnection&) = delete;
  PipelinedConnection& operator=(const PipelinedConnection&) = delete;

  // Starts connecting to `dsn`, to its first host that can be started
  // (those `silent` names last); the reasons when none can.
  std::optional<std::string> Start(const std::string& dsn, std::shared_ptr<SilentHosts> silent);
  // Which host is being tried: changes with each new attempt, so a wait or
  // a timer of an earlier one can tell it is stale.
  unsigned Attempt() const { return attempt_; }
  // Gives up the host being tried (it did not answer within its time-out)
  // and starts the next; false, with every host's reason in Failures(),
  // when none is left.
  bool NextHost(std::string_view why);
  // Why each host tried so far failed, on one line.
  const std::string& Failures() const { return failures_; }
  // The connection string's connect_timeout as libpq reads it: whole
  // seconds, at least 2 when set at all; 0 when unset.
  int ConnectTimeoutSeconds() const;
  // Calls `then` once the socket is ready the way libpq asked for.
  template <class Then>
  void AwaitConnect(Then then) {
    socket_->async_wait(
        connectWait_ == PGRES_POLLING_READING ? Socket::wait_read : Socket::wait_write,
        std::move(then));
  }
  // Takes the connect one step further, after AwaitConnect's wait; once
  // made, the connection is non-blocking, in pipeline mode and kReady.
  ConnectStep ContinueConnect();
  // libpq applies connect_timeout only when it connects blocking; here the
  // loop does, for each host, with this timer (cancelled once connected or
  // closed).
  boost::asio::steady_timer& ConnectTimer(int seconds);
  // A timer for how long the connection has been idle; a new one cancels
  // the last (cancelled once closed too).
  boost::asio::steady_timer& IdleTimer(std::chrono::milliseconds after);

  // Whether an idle connection is still sound, and the server has not
  // said it is closing it (a terminate, a shutdown).
  bool StillUsable() { return detail::StillUsable(pg_.get()) && !closing; }
  // Stops watching, without closing: the connection is broken from now on.
  void Close();

  // Whether a statement needs its prepare sent before it.
  bool NeedsPrepare(const Statement& st) const;
  // Queues the statement's messages (its prepare first when `prepare`),
  // and a sync point when `sync`; false when libpq refused them.
  bool Send(const Statement& st, const Params& params, bool prepare, bool sync);
  // The named statement is prepared (true) or must be prepared again.
  void SetPrepared(const Statement& st, bool prepared);

  // Pushes out what libpq holds: -1 on failure, 1 when some is left.
  int Flush() { return PQflush(pg_.get()); }
  template <class Then>
  void AwaitWritable(Then then) {
    socket_->async_wait(Socket::wait_write, std::move(then));
  }
  template <class Then>
  void AwaitReadable(Then then) {
    socket_->async_wait(Socket::wait_read, std::move(then));
  }
  // Reads what arrived; false when the connection broke.
  bool ConsumeInput() { return PQconsumeInput(pg_.get()) != 0; }
  // Whether libpq has a whole result (or the end of one) to hand out.
  bool HasResult() const { return PQisBusy(pg_.get()) == 0; }
  Result NextResult() { return Result(PQgetResult(pg_.get())); }
  bool Broken() const { return PQstatus(pg_.get()) != CONNECTION_OK; }
  // libpq's last message on one line, or `fallback` when it has none.
  std::string ErrorText(std::string_view fallback) const {
    return detail::ErrorText(pg_.get(), fallback);
  }

  State state = kConnecting;
  // The server reported, between statements, that it is closing the
  // connection (an administrator's terminate, a shutdown), or refused a
  // write as read-only: it takes nothing new.
  bool closing = false;
  bool reading = false;   // a wait for input is outstanding
  bool writing = false;   // a wait to finish a flush is outstanding
  bool flushing = false;  // libpq holds output that did not fit the socket yet

 private:
  ConnectStep continueSettingUp();
  bool startAttempt();
  void noteFailure(std::string_view why);
  bool attachSocket(bool anew);
  void closeSocket();
  static void onNotice(void* arg, const PGresult* notice);

  boost::asio::io_context& io_;
  ConnHandle pg_;
  std::vector<ConnectAttempt> attempts_;  // one per host, in the order tried
  std::shared_ptr<SilentHosts> silent_;
  size_t next_ = 0;  // the next of attempts_ to try
  unsigned attempt_ = 0;
  std::string failures_;
  std::optional<Socket> socket_;                           // PQsocket's, libpq owns it
  std::optional<boost::asio::steady_timer> connectTimer_;  // the connect_timeout, if any
  std::optional<boost::asio::steady_timer> idleTimer_;
  PostgresPollingStatusType connectWait_ = PGRES_POLLING_WRITING;
  bool settingUp_ = false;       // connected; the session settings are under way
  bool settingsFailed_ = false;  // the server refused them
  PreparedSlots prepared_;
};

}  // namespace pg::detail
