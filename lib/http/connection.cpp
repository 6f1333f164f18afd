#include "http/connection.hpp"

#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstring>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include "http/answers.hpp"
#include "http/listener.hpp"

namespace http::detail {
namespace asio = boost::asio;
using namespace std::string_view_literals;
using boost::system::error_code;

namespace {

bool bodyForbidden(int status) {
  return (status >= 100 && status < 200) || status == 204 || status == 304;
}

// Writes the response's head into `head`, whose buffer is kept from one
// response to the next.
void serializeHead(const Request& req, const ResponseWriter& w, bool closeAfter,
                   std::string& head) {
  const int status = w.Status();
  head.clear();
  head += "HTTP/1.1 "sv;
  head += std::to_string(status);
  head += ' ';
  const auto reason = ReasonPhrase(status);
  head += reason.empty() ? std::string_view("status code") : reason;
  head += "\r\n"sv;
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
    head += ": "sv;
    head += f.value;
    head += "\r\n"sv;
  }
  if (!hasLength && !bodyForbidden(status)) {
    head += "Content-Length: "sv;
    head += std::to_string(w.BodyLength());
    head += "\r\n"sv;
  }
  if (!hasDate) {
    head += "Date: "sv;
    head += CurrentHttpDate();
    head += "\r\n"sv;
  }
  if (closeAfter) {
    head += "Connection: close\r\n"sv;
  } else if (req.version < 11) {
    head += "Connection: keep-alive\r\n"sv;
  }
  head += "\r\n"sv;
}

int64_t nowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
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
  waiting_.fd = fd_;
}

Connection::~Connection() {
  stopWaiting();
}

void Connection::Start() {
  error_code ignored;
  socket_.non_blocking(true, ignored);  // sendfile(2) must not block either
  readHeader();
}

// Graceful stop. A connection waiting for a request may have one on its
// way, whether it is new or kept alive: closing it now would lose that
// request (or reset the connection under it). It is given a short grace
// to send it; the request is answered with the connection's close, and a
// connection that sends nothing closes when the grace ends. One whose head
// has begun to arrive has its request in hand, like a busy one.
void Connection::CloseIfIdle() {
  if (state_.load() != kIdle || phase_.load() != kWaitingForRequest) {
    return;
  }
  const int64_t graceEnd =
      nowNanos() + std::chrono::duration_cast<std::chrono::nanoseconds>(kStopGrace).count();
  const int64_t deadline = deadline_.load();
  if (deadline == 0 || deadline > graceEnd) {
    setDeadlineAt(graceEnd);
  }
}

void Connection::ForceClose() {
  state_.store(kClosed);
  ::shutdown(fd_, SHUT_RDWR);
  markClosed();
}

// The response is complete: it goes out from the loop, at once when this
// thread runs it (the handler's own return).
void Connection::Completed() {
  asio::dispatch(loop_.Io(), [self = shared_from_this()] { self->finish(); });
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
  // The pending read, or write, wakes and sees timedOut_.
  ::shutdown(fd_, phase_.load() == kSending ? SHUT_RDWR : SHUT_RD);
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
  // Right after an answer the read most likely finds nothing yet and waits
  // on the loop. Posting it behind the loop's other ready work instead
  // (measured: bench/quill/README.md) saved no system call on a post
  // service's GET and cost the trivial handler an extra poll of the loop.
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
    reportRefusal(Refusal{408, "request head timed out"});
    sendOwnAnswer(CoreAnswer(408));
    return;
  }
  close();
}

// How long a connection may wait for its next request: the idle bound, or
// during a graceful stop the short grace.
std::chrono::milliseconds Connection::waitForRequestBound() const {
  const auto idle = host_->options.idleTimeout;
  if (!host_->stopping.load()) {
    return idle;
  }
  return idle.count() > 0 ? std::min(idle, kStopGrace) : kStopGrace;
}

void Connection::onHead() {
  deadline_.store(0);
  int expected = kIdle;
  if (!state_.compare_exchange_strong(expected, kBusy)) {
    close();  // a stop closed this connection just as the request arrived
    return;
  }
  // request_ and writer_ are fresh: the last response's end cleared them.
  reader_.TakeRequest(request_);
  request_.remoteAddress = remote_;
  request_.localAddress = local_;
  startBody();
}

// Answers a request whose head cannot be read one way only, and closes.
// No framework saw it, so the error log tells what came from where.
void Connection::refuse(const Refusal& refusal) {
  deadline_.store(0);
  reportRefusal(refusal);
  sendOwnAnswer(CoreAnswer(refusal.status, refusal.reason));
}

void Connection::reportRefusal(const Refusal& refusal) {
  host_->options.errorLog(RefusedRequestLine(remote_, refusal.status, refusal.reason));
}

// Answers a request whose head was read but whose body cannot be, and
// closes. The framework began the request at its head: the completion
// steps see the status sent (its end line).
void Connection::refuseBody(const Refusal& refusal) {
  deadline_.store(0);
  writer_.WriteHeader(refusal.status);
  writer_.Complete();
  sendOwnAnswer(CoreAnswer(refusal.status, refusal.reason));
}

// The handler runs once the whole body is in. A body declared longer than
// the bound is not waited for: the handler, which may refuse it from its
// declared length, finds it cut short, and the connection closes after the
// answer.
void Connection::startBody() {
  body_.reset();
  bodyCut_ = false;
  if (reader_.BodyDone()) {
    serve();
    return;
  }
  const BodyLimits limits = bodyLimits();
  bodyLimit_ = limits.maxBytes;
  const auto declared = reader_.BodyRemaining();
  if (declared && *declared > bodyLimit_) {
    bodyCut_ = true;
    serve();
    return;
  }
  body_ = std::make_shared<base::SpillBuffer>(limits.memoryBytes);
  phase_ = kReceivingBody;
  const bool expectContinue =
      request_.version >= 11 && EqualsIgnoreCase(request_.headers.Get("Expect"), "100-continue");
  if (!expectContinue || reader_.Buffered() > 0) {
    receiveBody();
    return;
  }
  // The client waits to be asked for its body.
  static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
  setDeadlineAfter(host_->options.sendTimeout);
  asio::async_write(socket_, asio::buffer(kContinue.data(), kContinue.size()),
                    [self = shared_from_this()](const error_code& ec, size_t) {
                      if (ec || self->timedOut_.exchange(false)) {
                        self->close();
                        return;
                      }
                      self->receiveBody();
                    });
}

// The server's bounds, or those the framework gives for the route the head
// matched; the framework's step runs with the writer on this loop, as a
// handler does.
BodyLimits Connection::bodyLimits() {
  const BodyLimits server{host_->options.maxBodyBytes, host_->options.bodyMemoryBytes};
  if (!host_->options.onHead) {
    return server;
  }
  writer_.SetDeferral(std::shared_ptr<Deferral>(shared_from_this(), this));
  BodyLimits limits = server;
  try {
    limits = host_->options.onHead(request_, writer_, server);
  } catch (const std::exception& e) {
    host_->options.errorLog(HeadStepFailedLine(remote_, e.what()));
  }
  writer_.SetDeferral(nullptr);
  return limits;
}

// Decodes what is buffered of the body into the body's store, then waits
// for more, until the body is complete or reaches the bound.
void Connection::receiveBody() {
  if (decodeBody()) {
    readBody();
  }
}

// Decodes what is buffered of the body. True when the body needs more
// input; otherwise the request has moved on (to its handler, or refused).
bool Connection::decodeBody() {
  std::array<char, size_t{16} * 1024> decoded{};
  for (;;) {
    const auto step = reader_.ReadBody(decoded.data(), decoded.size());
    switch (step.state) {
      case RequestReader::BodyState::kData: {
        const uint64_t room = bodyLimit_ - body_->Size();
        const size_t take = static_cast<size_t>(std::min<uint64_t>(step.bytes, room));
        if (auto stored = body_->Append(std::string_view(decoded.data(), take)); !stored) {
          host_->options.errorLog(BodyNotStoredLine(request_, remote_, stored.error().message));
          refuseBody(Refusal{500, "the server could not store the upload"});
          return false;
        }
        if (take < step.bytes) {
          bodyCut_ = true;  // a chunked body past the bound
          serve();
          return false;
        }
        break;
      }
      case RequestReader::BodyState::kDone:
        serve();
        return false;
      case RequestReader::BodyState::kMalformed:
        refuseBody(Refusal{400, "malformed request body"});
        return false;
      case RequestReader::BodyState::kNeedMore:
        return true;
    }
  }
}

// Receives more of the body: at once what the socket holds, else from the
// loop once more arrives, bounded by the body time-out. A body that keeps
// arriving is read in a loop, not by calls within calls, and the loop's
// other connections get a turn every few reads.
void Connection::readBody() {
  // Reads start small and grow while they come back full, so that a body
  // that trickles in holds a small buffer and a fast one is read in large
  // pieces.
  constexpr size_t kSmallestRead = size_t{4} * 1024;
  constexpr size_t kLargestRead = size_t{64} * 1024;
  constexpr int kReadsPerTurn = 16;
  for (int reads = 0;;) {
    const auto space = reader_.ReadSpace(bodyRead_);
    const ssize_t n = ::recv(fd_, space.data(), space.size(), MSG_DONTWAIT);
    if (n > 0) {
      if (static_cast<size_t>(n) == space.size()) {
        bodyRead_ = std::min(bodyRead_ * 2, kLargestRead);
      }
      if (!takeBody({}, static_cast<size_t>(n))) {
        return;
      }
      if (++reads == kReadsPerTurn) {
        asio::post(loop_.Io(), [self = shared_from_this()] { self->readBody(); });
        return;
      }
      continue;
    }
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      break;
    }
    onBodyRead(n == 0 ? error_code{} : error_code(errno, boost::system::system_category()), 0);
    return;
  }
  bodyRead_ = kSmallestRead;
  reader_.Release();                             // nothing is buffered while the client is slow
  setDeadlineAfter(host_->options.bodyTimeout);  // for progress, not for the whole body
  socket_.async_wait(Protocol::socket::wait_read,
                     [self = shared_from_this()](const error_code& ec) {
                       if (ec || self->timedOut_.load() || self->state_.load() == kClosed) {
                         self->onBodyRead(ec, 0);
                         return;
                       }
                       self->readBody();
                     });
}

void Connection::onBodyRead(const error_code& ec, size_t received) {
  if (takeBody(ec, received)) {
    readBody();
  }
}

// What arrived of the body, or how its wait ended. True when more of it
// is wanted.
bool Connection::takeBody(const error_code& ec, size_t received) {
  reader_.Commit(received);
  if (timedOut_.exchange(false)) {
    refuseBody(Refusal{408, "request body timed out"});
    return false;
  }
  if (state_.load() == kClosed) {
    close();  // a forceful stop
    return false;
  }
  if (ec || received == 0) {
    if (reader_.EndOfInput() == RequestReader::BodyState::kDone) {
      return decodeBody();
    }
    refuseBody(Refusal{400, "request body ended early"});
    return false;
  }
  return decodeBody();
}

// Runs the handler for the request just read; its response goes out when
// the handler returns, or for a deferred one when its Later is done.
void Connection::serve() {
  deadline_.store(0);  // the server's own time is not cut short
  phase_ = kServing;
  if (body_ || bodyCut_) {
    auto held = body_ ? body_ : std::make_shared<base::SpillBuffer>(0);
    request_.SetBody(std::make_shared<base::SpillReader>(std::move(held), bodyCut_));
  }
  const auto started = loop_.EnterHandler();
  RunHandler(host_->handler, request_, writer_, std::shared_ptr<Deferral>(shared_from_this(), this),
             [this](ResponseWriter& writer, std::string_view what) {
               reportHandlerFailure(writer, what);
             });
  loop_.LeaveHandler(started);
  if (writer_.Deferred()) {
    loop_.ResponseDeferred();
    if (writer_.WatchesForClose()) {
      watchClient();
    }
  }
  HandlerReturned(*this, writer_);
}

// While a deferred response is made, the socket is not read: a wait for it
// to become readable tells when the client closes (its end of file, or a
// reset), as a proxy would, so that the work for it can stop. A client that
// sends its next request meanwhile is still there; after the response the
// wait means nothing. Readiness reported for data already read (the body's
// last piece) is waited past.
void Connection::watchClient() {
  socket_.async_wait(Protocol::socket::wait_read,
                     [self = shared_from_this()](const error_code& ec) {
                       if (ec || self->phase_.load() != kServing) {
                         return;
                       }
                       char byte = 0;
                       const ssize_t n = ::recv(self->fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
                       if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
                         // Readiness left over from the body, already read: wait for the next.
                         self->watchClient();
                       } else if (n <= 0) {
                         self->MarkClientGone();
                       }
                     });
}

// Sends the finished response; what follows depends on how it went.
void Connection::finish() {
  if (writer_.Deferred()) {
    loop_.DeferredResponseSent();
  }
  writer_.Complete();
  sendResponse();
}

void Connection::reportHandlerFailure(ResponseWriter& writer, std::string_view what) {
  host_->options.errorLog("http: panic serving " + remote_ + ": " + std::string(what));
  AnswerInternalError(writer);
  writer.CloseAfter();
}

// One of the core's own answers (a refusal, a time-out): the connection
// closes once it is out.
void Connection::sendOwnAnswer(std::string answer) {
  out_.Reset();
  out_.head = std::move(answer);
  out_.ownAnswer = true;
  phase_ = kSending;
  sendSome();
}

void Connection::sendResponse() {
  const Request& request = request_;
  const ResponseWriter& writer = writer_;
  // A body not held whole (past the bound) cannot be skipped to the next
  // request: the connection closes after the answer.
  const bool keep = request.KeepAlive() && !writer.ClosesAfter() && !host_->stopping.load() &&
                    state_.load() != kClosed && !bodyCut_ && reader_.BodyDone();
  const bool withBody = request.method != "HEAD" && !bodyForbidden(writer.Status());
  out_.Reset();
  serializeHead(request, writer, !keep, out_.head);
  out_.keep = keep;
  if (withBody) {
    out_.body = writer.Body();
    out_.shared = writer.Shared();
    out_.file = writer.File();
  }
  phase_ = kSending;
  sendSome();
}

// Sends what is left of the head, the written body and the shared part,
// then the file part: at once while the socket takes it, and from the loop
// once it is writable again when it does not. Only a wait sets the send
// deadline.
void Connection::sendSome() {
  while (out_.headSent < out_.head.size() || out_.bodySent < out_.body.size() ||
         out_.sharedSent < out_.shared.size()) {
    // sendmsg only reads the parts.
    std::array<iovec, 3> parts{
        iovec{out_.head.data() + out_.headSent, out_.head.size() - out_.headSent},
        iovec{const_cast<char*>(out_.body.data()) + out_.bodySent,  // NOLINT
              out_.body.size() - out_.bodySent},
        iovec{const_cast<char*>(out_.shared.data()) + out_.sharedSent,  // NOLINT
              out_.shared.size() - out_.sharedSent}};
    msghdr message{};
    message.msg_iov = parts.data();
    message.msg_iovlen = parts.size();
    const ssize_t n = ::sendmsg(fd_, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      tookSome();
      auto sent = static_cast<size_t>(n);
      const size_t ofHead = std::min(sent, out_.head.size() - out_.headSent);
      out_.headSent += ofHead;
      sent -= ofHead;
      const size_t ofBody = std::min(sent, out_.body.size() - out_.bodySent);
      out_.bodySent += ofBody;
      out_.sharedSent += sent - ofBody;
      continue;
    }
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!waiting_.counted) {
        // The written answer stays in memory until the reader takes it; a
        // shared part is one buffer for all its readers, not counted.
        host_->unsent.Wait(waiting_, out_.head.size() + out_.body.size(), nowNanos());
      }
      waitWritable([self = shared_from_this()] { self->sendSome(); });
      return;
    }
    onSent(false);
    return;
  }
  if (out_.fileSent < out_.file.length) {
    sendFilePieces();
    return;
  }
  onSent(true);
}

// Waits, on the loop and bounded by the send time-out, until the socket
// takes more; then `next`, or the end of the response when it never does.
void Connection::waitWritable(std::function<void()> next) {
  setDeadlineAfter(host_->options.sendTimeout);
  socket_.async_wait(Protocol::socket::wait_write,
                     [self = shared_from_this(), next = std::move(next)](const error_code& ec) {
                       if (ec || self->timedOut_.exchange(false)) {
                         self->onSent(false);
                         return;
                       }
                       next();
                     });
}

// Sends the file part in pieces of a bounded size, with sendfile(2) while
// the socket takes them, else once it is writable again. A reader that
// takes nothing costs no thread; a fast one gives the loop's other work a
// turn every few pieces.
void Connection::sendFilePieces() {
  constexpr size_t kPiece = 1 << 20;
  constexpr int kPiecesPerTurn = 4;
  const auto& file = out_.file;
  for (int i = 0; i < kPiecesPerTurn && out_.fileSent < file.length; ++i) {
    const uint64_t left = file.length - out_.fileSent;
    auto offset = static_cast<off_t>(file.offset + out_.fileSent);
    if (out_.sendfileFails) {
      // Read a piece in and send it as written bytes.
      out_.piece.resize(std::min<uint64_t>(left, size_t{64} * 1024));
      const ssize_t got = ::pread(file.fd, out_.piece.data(), out_.piece.size(), offset);
      if (got <= 0) {
        onSent(false);  // the file shrank: the promised length cannot be sent
        return;
      }
      out_.piece.resize(static_cast<size_t>(got));
      out_.fileSent += static_cast<uint64_t>(got);
      out_.body = out_.piece;
      out_.bodySent = 0;
      sendSome();
      return;
    }
    const ssize_t n = ::sendfile(fd_, file.fd, &offset, std::min<uint64_t>(left, kPiece));
    if (n > 0) {
      tookSome();
      out_.fileSent += static_cast<uint64_t>(n);
      continue;
    }
    if (n == 0) {
      onSent(false);  // the file shrank
      return;
    }
    if (errno == EINTR) {
      continue;
    }
    if (errno == EINVAL || errno == ENOSYS) {
      out_.sendfileFails = true;
      continue;
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      onSent(false);
      return;
    }
    waitWritable([self = shared_from_this()] { self->sendFilePieces(); });
    return;
  }
  asio::post(loop_.Io(), [self = shared_from_this()] { self->sendSome(); });
}

// The reader took some of an answer that waits for it: it is not among
// the slowest.
void Connection::tookSome() {
  if (waiting_.counted) {
    waiting_.lastTaken.store(nowNanos(), std::memory_order_relaxed);
  }
}

// The answer no longer waits for its reader (sent, failed or dropped).
void Connection::stopWaiting() {
  if (waiting_.counted) {
    host_->unsent.Done(waiting_);
  }
}

// After a response, or one of the core's own answers: the next request, or
// a close.
void Connection::onSent(bool sent) {
  deadline_.store(0);
  stopWaiting();
  if (out_.ownAnswer) {
    out_.Reset();
    lingerOrClose(sent);
    return;
  }
  const bool keep = out_.keep;
  out_.Reset();
  request_.Clear();  // the body and its store go with it
  body_.reset();
  writer_.Renew();
  int busy = kBusy;
  if (!sent || !keep || !state_.compare_exchange_strong(busy, kIdle)) {
    lingerOrClose(sent);
    return;
  }
  reader_.Next();
  readHeader();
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
  stopWaiting();  // before the descriptor can be reused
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
