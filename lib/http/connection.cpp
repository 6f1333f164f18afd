#include "http/connection.hpp"

#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cstring>
#include <ctime>

#include "base/http_date.hpp"
#include "http/answers.hpp"
#include "http/listener.hpp"

namespace http::detail {
namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// A body left unread by the handler is read and dropped up to this size so
// the connection can be kept; a larger one closes the connection instead.
constexpr uint64_t kMaxDrainBytes = uint64_t{256} * 1024;

// "Date" header value, formatted once per second per thread.
const std::string& httpDateNow() {
  thread_local std::time_t cachedSecond = 0;
  thread_local std::string cached;
  const std::time_t now = std::time(nullptr);
  if (now != cachedSecond) {
    cached = base::FormatHttpDate(std::chrono::sys_seconds{std::chrono::seconds{now}});
    cachedSecond = now;
  }
  return cached;
}

bool bodyForbidden(int status) {
  return (status >= 100 && status < 200) || status == 204 || status == 304;
}

std::string serializeHead(const Request& req, const ResponseWriter& w, bool closeAfter) {
  const int status = w.Status();
  std::string head;
  head.reserve(256);
  head += "HTTP/1.1 ";
  head += std::to_string(status);
  head += ' ';
  const auto reason = ReasonPhrase(status);
  head += reason.empty() ? std::string_view("status code") : reason;
  head += "\r\n";
  bool hasLength = false;
  bool hasDate = false;
  for (const auto& f : w.Header().All()) {
    if (EqualsIgnoreCase(f.name, "Content-Length")) {
      hasLength = true;
    } else if (EqualsIgnoreCase(f.name, "Date")) {
      hasDate = true;
    } else if (EqualsIgnoreCase(f.name, "Connection") ||
               EqualsIgnoreCase(f.name, "Transfer-Encoding")) {
      continue;  // the core owns the connection's framing
    }
    head += f.name;
    head += ": ";
    head += f.value;
    head += "\r\n";
  }
  if (!hasLength && !bodyForbidden(status)) {
    head += "Content-Length: ";
    head += std::to_string(w.BodyLength());
    head += "\r\n";
  }
  if (!hasDate) {
    head += "Date: ";
    head += httpDateNow();
    head += "\r\n";
  }
  if (closeAfter) {
    head += "Connection: close\r\n";
  } else if (req.version < 11) {
    head += "Connection: keep-alive\r\n";
  }
  head += "\r\n";
  return head;
}

std::string simpleResponse(int status, std::string_view body) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + std::string(ReasonPhrase(status)) +
                    "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
                    "Content-Length: " +
                    std::to_string(body.size()) + "\r\n\r\n";
  out += body;
  return out;
}

int64_t nowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

int pollMillis(std::chrono::milliseconds timeout) {
  return timeout.count() <= 0 ? -1 : static_cast<int>(std::min<int64_t>(timeout.count(), 1 << 30));
}

}  // namespace

Connection::Connection(std::shared_ptr<ConnectionHost> host, EventLoop& loop,
                       Protocol::socket socket, uint64_t id)
    : host_(std::move(host)),
      loop_(loop),
      socket_(std::move(socket)),
      fd_(socket_.native_handle()),
      id_(id),
      timer_(loop.Io()),
      reader_(ReaderLimits{host_->options.maxRequestLineBytes, host_->options.maxHeaderBytes}) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&ss), &len) == 0) {
    remote_ = FormatSocketAddress(&ss, len);
  }
  len = sizeof ss;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) == 0) {
    local_ = FormatSocketAddress(&ss, len);
  }
}

void Connection::Start() {
  error_code ignored;
  socket_.non_blocking(true, ignored);  // body reads and writes wait in poll()
  readHeader();
}

// Graceful stop: a connection waiting for its next request closes now.
// A connection that has not yet sent its first request is given a moment
// to send it (it may be on its way), like one that has a request in hand.
void Connection::CloseIfIdle() {
  if (!servedOne_.load()) {
    if (state_.load() == kIdle) {
      setDeadlineAfter(kFirstRequestGrace);
    }
    return;
  }
  int expected = kIdle;
  if (state_.compare_exchange_strong(expected, kClosed)) {
    ::shutdown(fd_, SHUT_RDWR);  // wakes the pending read, which then closes
    markClosed();
  }
}

void Connection::ForceClose() {
  state_.store(kClosed);
  ::shutdown(fd_, SHUT_RDWR);
  markClosed();
}

// A deferred response is complete: it goes out once the handler has also
// returned, on whichever of the two threads comes second.
void Connection::Resume() {
  if (unfinished_.fetch_sub(1) == 1) {
    finish();
  }
}

base::Result<size_t> Connection::Read(char* buffer, size_t size) {
  if (size == 0 || reader_.BodyDone()) {
    return size_t{0};
  }
  if (expectContinue_ && !continueSent_) {
    continueSent_ = true;
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    if (!sendAll(kContinue, {})) {
      bodyFailed_ = true;
      return base::Error{"write 100 Continue failed"};
    }
  }
  for (;;) {
    const auto step = reader_.ReadBody(buffer, size);
    switch (step.state) {
      case RequestReader::BodyState::kData:
        return step.bytes;
      case RequestReader::BodyState::kDone:
        return size_t{0};
      case RequestReader::BodyState::kMalformed:
        bodyFailed_ = true;
        return base::Error{"malformed request body"};
      case RequestReader::BodyState::kNeedMore:
        break;
    }
    if (auto failed = receiveBody()) {
      bodyFailed_ = true;
      return *failed;
    }
  }
}

// Waits until the socket is readable (POLLIN) or writable (POLLOUT);
// false when `timeout` passed first. The wait counts as a busy thread,
// like a handler that blocks, so that a client slow to send or to take
// its answer makes the loop grow instead of holding up its other
// connections.
bool Connection::waitFor(short events, std::chrono::milliseconds timeout) const {
  pollfd pfd{fd_, events, 0};
  const auto started = loop_.EnterHandler();
  int n = 0;
  do {
    n = ::poll(&pfd, 1, pollMillis(timeout));
  } while (n < 0 && errno == EINTR);
  loop_.LeaveHandler(started);
  return n != 0;  // an error is reported by the next call
}

// Receives more of the body into the reader; an error when the body
// cannot be had: the peer closed too early, or sent nothing for the body
// time-out.
std::optional<base::Error> Connection::receiveBody() {
  constexpr size_t kBodyRead = size_t{64} * 1024;
  const auto space = reader_.ReadSpace(kBodyRead);
  for (;;) {
    const ssize_t n = ::recv(fd_, space.data(), space.size(), MSG_DONTWAIT);
    if (n > 0) {
      reader_.Commit(static_cast<size_t>(n));
      return std::nullopt;
    }
    if (n == 0) {
      if (reader_.EndOfInput() == RequestReader::BodyState::kDone) {
        return std::nullopt;
      }
      return base::Error{"unexpected EOF"};
    }
    if (errno == EINTR) {
      continue;
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      return base::Error{std::string("read: ") + std::strerror(errno)};
    }
    if (!waitFor(POLLIN, host_->options.bodyTimeout)) {
      bodyTimedOut_ = true;
      return base::Error{"request body timed out"};
    }
  }
}

// After a send that failed with errno: whether to try again (interrupted,
// or the socket became writable within the send time-out).
bool Connection::mayRetrySend() const {
  if (errno == EINTR) {
    return true;
  }
  return (errno == EAGAIN || errno == EWOULDBLOCK) && waitFor(POLLOUT, host_->options.sendTimeout);
}

// Sends `first` and then `second` whole; false when the peer is gone or
// took nothing for the send time-out.
bool Connection::sendAll(std::string_view first, std::string_view second) {
  std::array<iovec, 2> parts{iovec{const_cast<char*>(first.data()), first.size()},
                             iovec{const_cast<char*>(second.data()), second.size()}};
  size_t index = 0;
  while (index < parts.size()) {
    if (parts[index].iov_len == 0) {
      ++index;
      continue;
    }
    msghdr message{};
    message.msg_iov = &parts[index];
    message.msg_iovlen = parts.size() - index;
    const ssize_t n = ::sendmsg(fd_, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (!mayRetrySend()) {
        return false;
      }
      continue;
    }
    auto sent = static_cast<size_t>(n);
    while (sent > 0 && index < parts.size()) {
      const size_t take = std::min(sent, parts[index].iov_len);
      parts[index].iov_base = static_cast<char*>(parts[index].iov_base) + take;
      parts[index].iov_len -= take;
      sent -= take;
      if (parts[index].iov_len == 0) {
        ++index;
      }
    }
  }
  return true;
}

// Sends the file part of a response in bounded pieces, with sendfile(2)
// where the socket takes it and through a small buffer where not.
bool Connection::sendFilePart(const ResponseWriter::FilePart& file) {
  constexpr size_t kPiece = 1 << 20;
  auto offset = static_cast<off_t>(file.offset);
  uint64_t left = file.length;
  bool useSendfile = true;
  std::array<char, size_t{64} * 1024> scratch{};
  while (left > 0) {
    ssize_t n = 0;
    if (useSendfile) {
      n = ::sendfile(fd_, file.fd, &offset, std::min<uint64_t>(left, kPiece));
      if (n < 0 && (errno == EINVAL || errno == ENOSYS)) {
        useSendfile = false;
        continue;
      }
    } else {
      const ssize_t got =
          ::pread(file.fd, scratch.data(), std::min<uint64_t>(left, scratch.size()), offset);
      if (got <= 0) {
        return false;
      }
      if (!sendAll(std::string_view(scratch.data(), static_cast<size_t>(got)), {})) {
        return false;
      }
      n = got;
      offset += got;
    }
    if (n == 0) {
      return false;  // the file shrank: the promised length cannot be sent
    }
    if (n < 0) {
      if (!mayRetrySend()) {
        return false;
      }
      continue;
    }
    left -= static_cast<uint64_t>(n);
  }
  return true;
}

void Connection::setDeadlineAt(int64_t at) {
  deadline_.store(at);
  const int64_t armed = timerAt_.load();
  if (armed == 0 || armed > at) {
    std::lock_guard lock(timerMutex_);
    armTimerLocked(at);
  }
}

void Connection::setDeadlineAfter(std::chrono::milliseconds timeout) {
  if (timeout.count() <= 0) {
    deadline_.store(0);
    return;
  }
  setDeadlineAt(nowNanos() + std::chrono::duration_cast<std::chrono::nanoseconds>(timeout).count());
}

void Connection::armTimerLocked(int64_t at) {
  timerAt_.store(at);
  timer_.expires_at(std::chrono::steady_clock::time_point(std::chrono::nanoseconds(at)));
  timer_.async_wait([weak = weak_from_this()](const error_code& ec) {
    if (ec) {
      return;  // re-armed or destroyed
    }
    if (auto self = weak.lock()) {
      self->onTimer();
    }
  });
}

void Connection::onTimer() {
  {
    std::lock_guard lock(timerMutex_);
    timerAt_.store(0);
    const int64_t deadline = deadline_.load();
    if (deadline == 0) {
      return;  // nothing is timed now; the next deadline arms the timer
    }
    if (nowNanos() < deadline) {
      armTimerLocked(deadline);
      return;
    }
  }
  timedOut_.store(true);
  ::shutdown(fd_, SHUT_RD);  // the pending read wakes and sees timedOut_
}

void Connection::readHeader() {
  if (host_->stopping.load()) {
    CloseIfIdle();
  }
  if (state_.load() == kClosed) {
    closeSocket();
    return;
  }
  parseOrRead();
}

// Answers the next request if its head is buffered whole, else waits for
// more of it.
void Connection::parseOrRead() {
  switch (reader_.ParseHead()) {
    case RequestReader::HeadState::kReady:
      onHead();
      return;
    case RequestReader::HeadState::kRefused:
      refuse(reader_.Refused());
      return;
    case RequestReader::HeadState::kNeedMore:
      break;
  }
  if (reader_.HeadStarted()) {
    if (phase_ != kWaitingForHead) {
      phase_ = kWaitingForHead;
      const auto timeout = host_->options.headTimeout;
      if (timeout.count() > 0) {
        setDeadlineAfter(timeout);
      } else {
        deadline_.store(0);
      }
    }
  } else {
    phase_ = kWaitingForRequest;
    setDeadlineAfter(waitForRequestBound());
  }
  if (answered_) {
    // Just answered: the client can hardly have sent its next request yet,
    // and a read now would most likely find nothing, a failed system call.
    // Reading after the rest of the loop's ready work gives it that time.
    answered_ = false;
    asio::post(loop_.Io(), [self = shared_from_this()] { self->readHead(); });
    return;
  }
  readHead();
}

void Connection::readHead() {
  // Small, so an idle connection holds little; a buffer grown by a large
  // head is used whole.
  constexpr size_t kHeadRead = 512;
  const auto space = reader_.ReadSpace(kHeadRead);
  socket_.async_read_some(
      asio::buffer(space.data(), space.size()),
      [self = shared_from_this()](const error_code& ec, size_t n) { self->onRead(ec, n); });
}

void Connection::onRead(const error_code& ec, size_t received) {
  reader_.Commit(received);
  if (timedOut_.exchange(false)) {
    onTimeout();
    return;
  }
  if (ec || received == 0) {
    close();  // the peer left, or a stop shut the socket
    return;
  }
  parseOrRead();
}

void Connection::onTimeout() {
  if (phase_ == kWaitingForHead && state_.load() != kClosed) {
    const auto answer = simpleResponse(408, "408 Request Timeout\n");
    sendAll(answer, {});
  }
  close();
}

// How long a connection may wait for its next request: the idle bound, or
// during a graceful stop the short grace of a connection new to it.
std::chrono::milliseconds Connection::waitForRequestBound() const {
  const auto idle = host_->options.idleTimeout;
  if (!host_->stopping.load()) {
    return idle;
  }
  return idle.count() > 0 ? std::min(idle, kFirstRequestGrace) : kFirstRequestGrace;
}

void Connection::onHead() {
  servedOne_.store(true);
  deadline_.store(0);  // the server's own time is not cut short
  phase_ = kServing;
  int expected = kIdle;
  if (!state_.compare_exchange_strong(expected, kBusy)) {
    close();  // a stop closed this connection just as the request arrived
    return;
  }
  serve();
}

// Answers a request that cannot be read one way only, and closes.
void Connection::refuse(const Refusal& refusal) {
  deadline_.store(0);
  std::string text = std::to_string(refusal.status) + " " +
                     std::string(ReasonPhrase(refusal.status)) + ": " +
                     std::string(refusal.reason) + "\n";
  const bool sent = sendAll(simpleResponse(refusal.status, text), {});
  lingerOrClose(sent);
}

// Runs the handler for the request just read; its response goes out when
// the handler returns, or for a deferred one when its Later is done.
void Connection::serve() {
  request_ = Request();
  Request& request = request_;
  reader_.FillRequest(request);
  request.remoteAddress = remote_;
  request.localAddress = local_;
  expectContinue_ =
      request.version >= 11 && EqualsIgnoreCase(request.headers.Get("Expect"), "100-continue");
  continueSent_ = false;
  bodyFailed_ = false;
  bodyTimedOut_ = false;
  request.SetBody(std::shared_ptr<base::Reader>(shared_from_this(), this));

  writer_ = ResponseWriter();
  ResponseWriter& writer = writer_;
  // The writer refers to this connection only while the handler runs; a
  // Later it made keeps the connection alive from then on.
  writer.SetDeferral(std::shared_ptr<Deferral>(shared_from_this(), this));
  unfinished_.store(2);
  const auto started = loop_.EnterHandler();
  try {
    host_->handler(request, writer);
  } catch (const std::exception& e) {
    reportHandlerFailure(writer, e.what());
  } catch (...) {
    reportHandlerFailure(writer, "unknown failure");
  }
  writer.SetDeferral(nullptr);
  loop_.LeaveHandler(started);
  if (!writer.Deferred()) {
    finish();
  } else {
    loop_.ResponseDeferred();
    Resume();  // the handler's share; the Later's Done gives the other
  }
}

// Sends the finished response, then waits for the next request or closes.
void Connection::finish() {
  if (writer_.Deferred()) {
    loop_.DeferredResponseSent();
  }
  writer_.Complete();
  const auto outcome = respond();
  request_ = Request();  // drops the body reader's reference to this
  writer_ = ResponseWriter();
  int busy = kBusy;
  if (outcome != Outcome::kKeep || !state_.compare_exchange_strong(busy, kIdle)) {
    lingerOrClose(outcome == Outcome::kClose);
    return;
  }
  reader_.Next();
  answered_ = true;
  readHeader();
}

// Writes the response in writer_ and drains what the handler left of the
// body. Says whether the connection stays open for another request,
// closes after an answer, or broke off.
Connection::Outcome Connection::respond() {
  const Request& request = request_;
  const ResponseWriter& writer = writer_;
  if (bodyTimedOut_) {
    // The body stopped coming: whatever the handler made of the failed
    // read, the answer is that the request timed out.
    const bool sent = sendAll(simpleResponse(408, "408 Request Timeout\n"), {});
    return sent ? Outcome::kClose : Outcome::kBroken;
  }
  bool keep = request.KeepAlive() && !writer.ClosesAfter() && !host_->stopping.load() &&
              state_.load() != kClosed;
  // A body the handler left unread must go before the next request can be
  // read; small ones are drained, anything else closes the connection.
  bool drain = false;
  if (keep && !reader_.BodyDone()) {
    const auto left = reader_.BodyRemaining();
    if (bodyFailed_ || (expectContinue_ && !continueSent_) || !left || *left > kMaxDrainBytes) {
      keep = false;
    } else {
      drain = true;
    }
  }
  const bool head = request.method == "HEAD";
  const bool withBody = !head && !bodyForbidden(writer.Status());
  const std::string status = serializeHead(request, writer, !keep);
  if (!sendAll(status, withBody ? std::string_view(writer.Body()) : std::string_view())) {
    return Outcome::kBroken;
  }
  if (withBody && writer.File().length > 0 && !sendFilePart(writer.File())) {
    return Outcome::kBroken;
  }
  if (drain) {
    char scratch[16384];
    while (!reader_.BodyDone()) {
      auto n = Read(scratch, sizeof scratch);
      if (!n || *n == 0) {
        return Outcome::kBroken;
      }
    }
  }
  return keep ? Outcome::kKeep : Outcome::kClose;
}

void Connection::reportHandlerFailure(ResponseWriter& writer, const std::string& what) {
  host_->options.errorLog("http: panic serving " + remote_ + ": " + what);
  AnswerInternalError(writer);
  writer.CloseAfter();
}

// After an answer that closes the connection: when the client may still
// be sending (an unread body, pipelined requests), stop sending and read
// what comes for a short while before closing, so that the client gets
// the answer instead of a reset that would discard it.
void Connection::lingerOrClose(bool answered) {
  const bool mayStillSend = reader_.Buffered() > 0 || !reader_.BodyDone();
  if (!answered || !mayStillSend || state_.load() == kClosed) {
    close();
    return;
  }
  state_.store(kClosed);
  markClosed();
  ::shutdown(fd_, SHUT_WR);
  phase_ = kLingering;
  setDeadlineAfter(kLingerTime);
  lingerRead();
}

void Connection::lingerRead() {
  if (!lingerBuffer_) {
    lingerBuffer_ = std::make_unique<std::array<char, 4096>>();
  }
  socket_.async_read_some(
      asio::buffer(lingerBuffer_->data(), lingerBuffer_->size()),
      [self = shared_from_this()](const error_code& ec, size_t n) {
        self->lingered_ += n;
        if (ec || n == 0 || self->timedOut_.load() || self->lingered_ > kLingerBytes) {
          self->closeSocket();
          return;
        }
        self->lingerRead();
      });
}

void Connection::close() {
  state_.store(kClosed);
  closeSocket();
  markClosed();
}

void Connection::closeSocket() {
  deadline_.store(0);
  error_code ignored;
  socket_.shutdown(Protocol::socket::shutdown_both, ignored);
  socket_.close(ignored);
}

void Connection::markClosed() {
  if (!counted_.exchange(true)) {
    host_->ConnectionClosed(id_);
  }
}

}  // namespace http::detail
