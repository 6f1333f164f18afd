#include "pg/pipelined_connection.hpp"

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "pg/connect_plan.hpp"
#include "pg/connection_string.hpp"

namespace pg::detail {

using boost::system::error_code;

std::optional<std::string> PipelinedConnection::Start(const std::string& dsn,
                                                      std::shared_ptr<SilentHosts> silent) {
  silent_ = std::move(silent);
  attempts_ = silent_->Order(ConnectAttempts(WithKeepalives(dsn)));
  next_ = 0;
  failures_.clear();
  if (!startAttempt()) {
    return failures_.empty() ? std::string(message::kCannotConnect) : failures_;
  }
  return std::nullopt;
}

bool PipelinedConnection::NextHost(std::string_view why) {
  const char* host = PQhost(pg_.get());
  const char* port = PQport(pg_.get());
  noteFailure("connection to server at \"" + std::string(host != nullptr ? host : "") +
              "\", port " + (port != nullptr ? port : "") + " failed: " + std::string(why));
  silent_->NoteSilent(attempts_[next_ - 1].host);
  return startAttempt();
}

// Starts the next host's attempt that libpq can start, with a socket of its
// own; false when none is left.
bool PipelinedConnection::startAttempt() {
  while (next_ < attempts_.size()) {
    closeSocket();  // before libpq closes the descriptor under it
    pg_.reset(PQconnectStart(attempts_[next_++].dsn.c_str()));
    ++attempt_;
    connectWait_ = PGRES_POLLING_WRITING;
    closing = false;
    settingUp_ = false;
    settingsFailed_ = false;
    if (!pg_ || PQstatus(pg_.get()) == CONNECTION_BAD) {
      noteFailure(ErrorText(message::kCannotConnect));
      continue;
    }
    PQsetNoticeReceiver(pg_.get(), onNotice, this);
    if (!attachSocket(/*anew=*/true)) {
      noteFailure(message::kCannotWatchSocket);
      continue;
    }
    return true;
  }
  return false;
}

void PipelinedConnection::noteFailure(std::string_view why) {
  if (!failures_.empty()) {
    failures_ += "; ";
  }
  failures_ += why;
}

int PipelinedConnection::ConnectTimeoutSeconds() const {
  return detail::ConnectTimeoutSeconds(pg_.get());
}

boost::asio::steady_timer& PipelinedConnection::ConnectTimer(int seconds) {
  return connectTimer_.emplace(io_, std::chrono::seconds(seconds));
}

boost::asio::steady_timer& PipelinedConnection::IdleTimer(std::chrono::milliseconds after) {
  return idleTimer_.emplace(io_, after);
}

PipelinedConnection::ConnectStep PipelinedConnection::ContinueConnect() {
  if (settingUp_) {
    return continueSettingUp();
  }
  PGconn* pg = pg_.get();
  connectWait_ = PQconnectPoll(pg);
  switch (connectWait_) {
    case PGRES_POLLING_READING:
    case PGRES_POLLING_WRITING:
      if (!attachSocket(/*anew=*/true)) {
        return {ConnectStep::kFailed, ErrorText(message::kCannotWatchSocket)};
      }
      return {ConnectStep::kAwaitSocket, {}};
    case PGRES_POLLING_OK:
      break;
    default:
      noteFailure(ErrorText(message::kCannotConnect));
      if (startAttempt()) {
        return {ConnectStep::kNextHost, {}};
      }
      return {ConnectStep::kFailed, failures_, /*refused=*/true};
  }
  // The session settings go first, alone, before pipeline mode: one round
  // trip when the connection opens, under the same connect time-out.
  if (PQsetnonblocking(pg, 1) != 0 || PQsendQuery(pg, kSessionSettings) == 0 ||
      !attachSocket(/*anew=*/true)) {
    return {ConnectStep::kFailed, ErrorText(message::kCannotSetUp)};
  }
  settingUp_ = true;
  return continueSettingUp();
}

// Sends the settings statement and reads its result, waiting on the socket
// in between; then the connection enters pipeline mode and is ready.
PipelinedConnection::ConnectStep PipelinedConnection::continueSettingUp() {
  PGconn* pg = pg_.get();
  const int flushed = PQflush(pg);
  if (flushed < 0 || PQconsumeInput(pg) == 0) {
    return {ConnectStep::kFailed, ErrorText(message::kCannotSetUp)};
  }
  if (flushed > 0) {
    connectWait_ = PGRES_POLLING_WRITING;
    return {ConnectStep::kAwaitSocket, {}};
  }
  while (PQisBusy(pg) == 0) {
    const Result result(PQgetResult(pg));
    if (!result) {
      settingUp_ = false;
      break;  // the statement's results are all in
    }
    if (PQresultStatus(result.get()) != PGRES_TUPLES_OK) {
      settingsFailed_ = true;
    }
  }
  if (settingUp_) {
    connectWait_ = PGRES_POLLING_READING;
    return {ConnectStep::kAwaitSocket, {}};
  }
  if (settingsFailed_ || PQenterPipelineMode(pg) == 0) {
    return {ConnectStep::kFailed, ErrorText(message::kCannotSetUp)};
  }
  state = kReady;
  connectTimer_.reset();
  silent_->NoteAnswered(attempts_[next_ - 1].host);
  return {ConnectStep::kConnected, {}};
}

void PipelinedConnection::Close() {
  state = kBroken;
  closeSocket();
  connectTimer_.reset();
  idleTimer_.reset();
}

bool PipelinedConnection::NeedsPrepare(const Statement& st) const {
  return st.name[0] == '\0' || !prepared_.Has(st);
}

bool PipelinedConnection::Send(const Statement& st, const Params& params, bool prepare, bool sync) {
  PGconn* pg = pg_.get();
  const auto values = params.pointers();
  return (!prepare ||
          PQsendPrepare(pg, st.name, st.sql, DeclaredCount(st.types), Oids(st.types)) != 0) &&
         PQsendQueryPrepared(pg, st.name, params.count(), values.data(), params.lengths(),
                             params.formats(), 0) != 0 &&
         (!sync || PQpipelineSync(pg) != 0);
}

void PipelinedConnection::SetPrepared(const Statement& st, bool prepared) {
  if (st.name[0] == '\0') {
    return;  // the unnamed statement is prepared anew every time
  }
  prepared_.Set(st, prepared);
}

// Registers libpq's current socket with the loop. While connecting, libpq
// may close its socket and open another for the next address or host,
// often under the same number, so `anew` registers it again whatever its
// number.
bool PipelinedConnection::attachSocket(bool anew) {
  const int fd = PQsocket(pg_.get());
  if (!anew && socket_ && socket_->native_handle() == fd) {
    return true;
  }
  closeSocket();
  if (fd < 0) {
    return false;
  }
  error_code ec;
  socket_.emplace(io_);
  socket_->assign(fd, ec);
  if (ec) {
    socket_.reset();
    return false;
  }
  return true;
}

// Stops watching the socket without closing it: libpq closes it.
void PipelinedConnection::closeSocket() {
  if (socket_) {
    error_code ignored;
    socket_->cancel(ignored);
    (void)socket_->release();
    socket_.reset();
  }
}

// Server notices are not the program's console output, so they are dropped
// (libpq would print them on standard error). An error between statements
// comes this way too: a fatal one is the server's last word before it
// closes the connection.
void PipelinedConnection::onNotice(void* arg, const PGresult* notice) {
  const char* severity = PQresultErrorField(notice, PG_DIAG_SEVERITY_NONLOCALIZED);
  if (severity != nullptr &&
      (std::string_view(severity) == "FATAL" || std::string_view(severity) == "PANIC")) {
    static_cast<PipelinedConnection*>(arg)->closing = true;
  }
}

}  // namespace pg::detail
