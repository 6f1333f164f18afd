#include "http/server.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <atomic>
#include <boost/asio/basic_socket_acceptor.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>

#include "base/env.hpp"
#include "base/numbers.hpp"
#include "http/request_reader.hpp"

namespace http {
namespace asio = boost::asio;
using Protocol = asio::generic::stream_protocol;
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
    std::tm tm{};
    gmtime_r(&now, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    cached = buf;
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

}  // namespace

class Connection;

// One event loop with the threads that run it. Each shard normally has one
// thread, so connections on it are served without any cross-thread hand-over.
// A handler runs on the shard's thread. When every thread of a shard is
// inside a handler and has been for a while, or the shard's handlers kept its
// threads busy for most of the last tick (handlers that wait on a database),
// the pool's monitor adds a thread to that shard so its other connections go
// on; once the shard has been calm for a while the extra threads leave.
struct Shard {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::atomic<unsigned> threads{0};
  std::atomic<unsigned> busy{0};
  std::atomic<unsigned> keep{1};  // threads the shard keeps when they idle
  std::atomic<uint64_t> handlerStarts{0};
  std::atomic<uint64_t> busyNanos{0};  // time spent in handlers that returned
  // The monitor's own bookkeeping.
  uint64_t startsSeen = 0;
  uint64_t busyNanosSeen = 0;
  unsigned calmTicks = 0;
  unsigned pressedTicks = 0;  // ticks in a row that asked for another thread
};

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  Impl(Handler h, ServerOptions o) : handler(std::move(h)), options(std::move(o)) {
    if (!options.errorLog) {
      options.errorLog = [](std::string_view line) {
        std::string text(line);
        text += '\n';
        std::fwrite(text.data(), 1, text.size(), stderr);
      };
    }
    if (options.minThreads == 0) {
      options.minThreads = std::max(2U, std::thread::hardware_concurrency());
    }
    shards = std::vector<Shard>(options.minThreads);
    acceptStrand.emplace(asio::make_strand(shards[0].io));
  }

  Handler handler;
  ServerOptions options;
  std::vector<Shard> shards;
  std::atomic<size_t> nextShard{0};
  std::optional<asio::strand<asio::io_context::executor_type>> acceptStrand;
  std::optional<asio::basic_socket_acceptor<Protocol>> acceptor;  // touched only on acceptStrand
  std::optional<asio::steady_timer> acceptRetry;
  std::chrono::milliseconds acceptDelay{0};
  int listenFamily = AF_UNSPEC;
  std::atomic<bool> listenShared{false};  // set when serving starts
  std::atomic<int> listenFd{-1};          // for stop(); the acceptor owns it

  std::atomic<bool> stopping{false};
  std::atomic<bool> forced{false};

  // Guards connections, openConnections, maxConnections, acceptorClosed and
  // fatal.
  mutable std::mutex mutex;
  std::condition_variable done;
  std::unordered_map<uint64_t, std::weak_ptr<Connection>> connections;
  uint64_t nextConnectionId = 0;
  size_t openConnections = 0;
  size_t maxConnections = 0;  // set when serving starts
  bool acceptorClosed = true;
  std::optional<base::Error> fatal;

  // Guards liveThreads and started; poolChanged signals both.
  mutable std::mutex poolMutex;
  std::condition_variable poolChanged;
  unsigned liveThreads = 0;
  bool started = false;
  bool exiting = false;

  Shard& pickShard() { return shards[nextShard.fetch_add(1) % shards.size()]; }

  void startThreads() {
    std::lock_guard lock(poolMutex);
    if (started) {
      return;
    }
    started = true;
    for (auto& shard : shards) {
      spawnThreadLocked(shard);
    }
    ++liveThreads;
    std::thread([self = shared_from_this()] { self->monitorMain(); }).detach();
  }

  void spawnThreadLocked(Shard& shard) {
    ++liveThreads;
    shard.threads.fetch_add(1);
    std::thread([self = shared_from_this(), &shard] { self->threadMain(shard); }).detach();
  }

  static bool& leaveRequested() {
    thread_local bool leave = false;
    return leave;
  }

  // Runs one handler of the shard, sleeping until one is ready. With a spin
  // time set, a thread that finds nothing ready looks again for that long
  // before it sleeps: work that is due any moment (a database's answer to
  // a query just sent) is then taken without the cost of a wake-up.
  void runOne(Shard& shard) const {
    const auto spin = options.spinBeforeSleep;
    if (spin.count() <= 0) {
      shard.io.run_one();
      return;
    }
    if (shard.io.poll_one() > 0) {
      return;
    }
    const auto until = std::chrono::steady_clock::now() + spin;
    while (std::chrono::steady_clock::now() < until) {
      if (shard.io.poll_one() > 0) {
        return;
      }
    }
    shard.io.run_one();
  }

  void threadMain(Shard& shard) {
    leaveRequested() = false;
    while (!shard.io.stopped()) {
      runOne(shard);
      if (leaveRequested()) {
        break;  // the shard has an idle thread more than it keeps
      }
    }
    if (!leaveRequested()) {
      shard.threads.fetch_sub(1);
    }
    std::lock_guard lock(poolMutex);
    --liveThreads;
    poolChanged.notify_all();
  }

  // Every millisecond, for each shard: grow it when, for growAfter, its
  // threads have all been in handlers that did not return, or handlers kept
  // them three-quarters busy; after 50 calm ticks in a row it keeps one
  // thread less.
  void monitorMain() {
    constexpr unsigned kCalmTicksBeforeShrinking = 50;
    const auto ticksToGrow = static_cast<unsigned>(
        std::max<std::chrono::milliseconds::rep>(options.growAfter.count(), 1));
    std::unique_lock lock(poolMutex);
    auto last = std::chrono::steady_clock::now();
    while (!exiting) {
      poolChanged.wait_for(lock, std::chrono::milliseconds(1));
      const auto now = std::chrono::steady_clock::now();
      const auto tick = static_cast<double>(
          std::chrono::duration_cast<std::chrono::nanoseconds>(now - last).count());
      last = now;
      for (auto& shard : shards) {
        const uint64_t starts = shard.handlerStarts.load();
        const uint64_t nanos = shard.busyNanos.load();
        const double used = static_cast<double>(nanos - shard.busyNanosSeen) / tick;
        const unsigned threads = shard.threads.load();
        const bool allBusy = shard.busy.load() >= threads;
        const bool stuck = allBusy && starts == shard.startsSeen;
        const bool loaded = allBusy && used >= 0.75 * threads;
        shard.startsSeen = starts;
        shard.busyNanosSeen = nanos;
        shard.pressedTicks = stuck || loaded ? shard.pressedTicks + 1 : 0;
        if (shard.pressedTicks >= ticksToGrow && !shard.io.stopped()) {
          shard.pressedTicks = 0;
          spawnThreadLocked(shard);
          shard.keep.store(threads + 1);
          shard.calmTicks = 0;
        } else if (shard.keep.load() > 1 && used < 0.5 * (shard.keep.load() - 1)) {
          if (++shard.calmTicks >= kCalmTicksBeforeShrinking) {
            shard.keep.fetch_sub(1);
            shard.calmTicks = 0;
          }
        } else {
          shard.calmTicks = 0;
        }
      }
    }
    --liveThreads;
    poolChanged.notify_all();
  }

  static std::chrono::steady_clock::time_point enterHandler(Shard& shard) {
    shard.busy.fetch_add(1);
    shard.handlerStarts.fetch_add(1);
    return std::chrono::steady_clock::now();
  }

  // A thread that finishes a handler leaves the pool when its shard has more
  // threads than it keeps and another of them is idle.
  static void leaveHandler(Shard& shard, std::chrono::steady_clock::time_point started) {
    const auto spent = std::chrono::steady_clock::now() - started;
    shard.busyNanos.fetch_add(
        static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(spent).count()));
    const unsigned nowBusy = shard.busy.fetch_sub(1) - 1;
    unsigned threads = shard.threads.load();
    while (threads > shard.keep.load() && threads - nowBusy > 1) {
      if (shard.threads.compare_exchange_weak(threads, threads - 1)) {
        leaveRequested() = true;
        return;
      }
    }
  }

  void closeAcceptor() {
    asio::post(*acceptStrand, [self = shared_from_this()] {
      if (self->acceptor) {
        error_code ignored;
        self->acceptor->close(ignored);
      }
      if (self->acceptRetry) {
        self->acceptRetry->cancel();
      }
      std::lock_guard lock(self->mutex);
      self->acceptorClosed = true;
      self->done.notify_all();
    });
  }

  void startAccept();
  void onAccept(const error_code& ec, Shard& shard, Protocol::socket socket);
  void stop(bool force);
  void connectionClosed(uint64_t id);
  static void refuseConnection(int fd);
};

// One client connection. Its steps run one at a time: the asynchronous wait
// for a request head, then the handler and the synchronous body reads and
// response write on the thread that got the head, then the next wait.
//
// Time-outs: the connection keeps one deadline for what it waits for (the
// next request, the rest of a head, the end of a lingering close). Its timer
// fires at or before that deadline and is re-armed when the deadline has
// moved on, so a connection that moves its deadline with every request pays
// an atomic store, not a timer operation. An expired deadline shuts the
// socket's reading side, and the pending read, woken, decides what follows.
// Body reads and response writes wait in poll() with their own bounds.
class Connection : public std::enable_shared_from_this<Connection>,
                   public base::Reader,
                   public Deferral {
 public:
  enum State { kIdle, kBusy, kClosed };
  // What the connection is waiting for, which decides the time-out.
  enum Phase { kWaitingForRequest, kWaitingForHead, kServing, kLingering };

  Connection(std::shared_ptr<Server::Impl> server, Shard& shard, Protocol::socket socket,
             uint64_t id)
      : server_(std::move(server)),
        shard_(shard),
        socket_(std::move(socket)),
        fd_(socket_.native_handle()),
        id_(id),
        timer_(shard.io),
        reader_(
            ReaderLimits{server_->options.maxRequestLineBytes, server_->options.maxHeaderBytes}) {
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

  void Start() {
    error_code ignored;
    socket_.non_blocking(true, ignored);  // body reads and writes wait in poll()
    readHeader();
  }

  // Graceful stop: a connection waiting for its next request closes now.
  // A connection that has not yet sent its first request is given a moment
  // to send it (it may be on its way), like one that has a request in hand.
  void CloseIfIdle() {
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

  // Forceful stop: whatever the connection is doing, the client sees it closed.
  void ForceClose() {
    state_.store(kClosed);
    ::shutdown(fd_, SHUT_RDWR);
    markClosed();
  }

  // A deferred response is complete: it goes out once the handler has also
  // returned, on whichever of the two threads comes second.
  void Resume() override {
    if (unfinished_.fetch_sub(1) == 1) {
      finish();
    }
  }

  asio::io_context* Loop() const override { return &shard_.io; }

  // The request body, read from the socket as the handler asks for it.
  base::Result<size_t> Read(char* buffer, size_t size) override {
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

 private:
  static int64_t nowNanos() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }

  static int pollMillis(std::chrono::milliseconds timeout) {
    return timeout.count() <= 0 ? -1
                                : static_cast<int>(std::min<int64_t>(timeout.count(), 1 << 30));
  }

  // Waits until the socket is readable (POLLIN) or writable (POLLOUT);
  // false when `timeout` passed first. The wait counts as a busy thread,
  // like a handler that blocks, so that a client slow to send or to take
  // its answer makes the loop grow instead of holding up its other
  // connections.
  bool waitFor(short events, std::chrono::milliseconds timeout) const {
    pollfd pfd{fd_, events, 0};
    const auto started = Server::Impl::enterHandler(shard_);
    int n = 0;
    do {
      n = ::poll(&pfd, 1, pollMillis(timeout));
    } while (n < 0 && errno == EINTR);
    Server::Impl::leaveHandler(shard_, started);
    return n != 0;  // an error is reported by the next call
  }

  // Receives more of the body into the reader; an error when the body
  // cannot be had: the peer closed too early, or sent nothing for the body
  // time-out.
  std::optional<base::Error> receiveBody() {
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
      if (!waitFor(POLLIN, server_->options.bodyTimeout)) {
        bodyTimedOut_ = true;
        return base::Error{"request body timed out"};
      }
    }
  }

  // After a send that failed with errno: whether to try again (interrupted,
  // or the socket became writable within the send time-out).
  bool mayRetrySend() const {
    if (errno == EINTR) {
      return true;
    }
    return (errno == EAGAIN || errno == EWOULDBLOCK) &&
           waitFor(POLLOUT, server_->options.sendTimeout);
  }

  // Sends `first` and then `second` whole; false when the peer is gone or
  // took nothing for the send time-out.
  bool sendAll(std::string_view first, std::string_view second) {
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
  bool sendFilePart(const ResponseWriter::FilePart& file) {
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

  // --- deadlines ---

  void setDeadlineAt(int64_t at) {
    deadline_.store(at);
    const int64_t armed = timerAt_.load();
    if (armed == 0 || armed > at) {
      std::lock_guard lock(timerMutex_);
      armTimerLocked(at);
    }
  }

  void setDeadlineAfter(std::chrono::milliseconds timeout) {
    if (timeout.count() <= 0) {
      deadline_.store(0);
      return;
    }
    setDeadlineAt(nowNanos() +
                  std::chrono::duration_cast<std::chrono::nanoseconds>(timeout).count());
  }

  void armTimerLocked(int64_t at) {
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

  void onTimer() {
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

  // --- reading heads ---

  void readHeader() {
    if (server_->stopping.load()) {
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
  void parseOrRead() {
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
        const auto timeout = server_->options.headTimeout;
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
    // Small, so an idle connection holds little; a buffer grown by a large
    // head is used whole.
    constexpr size_t kHeadRead = 512;
    const auto space = reader_.ReadSpace(kHeadRead);
    socket_.async_read_some(
        asio::buffer(space.data(), space.size()),
        [self = shared_from_this()](const error_code& ec, size_t n) { self->onRead(ec, n); });
  }

  void onRead(const error_code& ec, size_t received) {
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

  void onTimeout() {
    if (phase_ == kWaitingForHead && state_.load() != kClosed) {
      const auto answer = simpleResponse(408, "408 Request Timeout\n");
      sendAll(answer, {});
    }
    close();
  }

  // How long a connection may wait for its next request: the idle bound, or
  // during a graceful stop the short grace of a connection new to it.
  std::chrono::milliseconds waitForRequestBound() const {
    const auto idle = server_->options.idleTimeout;
    if (!server_->stopping.load()) {
      return idle;
    }
    return idle.count() > 0 ? std::min(idle, kFirstRequestGrace) : kFirstRequestGrace;
  }

  void onHead() {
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
  void refuse(const Refusal& refusal) {
    deadline_.store(0);
    std::string text = std::to_string(refusal.status) + " " +
                       std::string(ReasonPhrase(refusal.status)) + ": " +
                       std::string(refusal.reason) + "\n";
    const bool sent = sendAll(simpleResponse(refusal.status, text), {});
    lingerOrClose(sent);
  }

  // Runs the handler for the request just read; its response goes out when
  // the handler returns, or for a deferred one when its Later is done.
  void serve() {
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
    const auto started = Server::Impl::enterHandler(shard_);
    try {
      server_->handler(request, writer);
    } catch (const std::exception& e) {
      reportHandlerFailure(writer, e.what());
    } catch (...) {
      reportHandlerFailure(writer, "unknown failure");
    }
    writer.SetDeferral(nullptr);
    Server::Impl::leaveHandler(shard_, started);
    if (!writer.Deferred()) {
      finish();
    } else {
      Resume();  // the handler's share; the Later's Done gives the other
    }
  }

  // Sends the finished response, then waits for the next request or closes.
  void finish() {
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
    readHeader();
  }

  enum class Outcome { kKeep, kClose, kBroken };

  // Writes the response in writer_ and drains what the handler left of the
  // body. Says whether the connection stays open for another request,
  // closes after an answer, or broke off.
  Outcome respond() {
    const Request& request = request_;
    const ResponseWriter& writer = writer_;
    if (bodyTimedOut_) {
      // The body stopped coming: whatever the handler made of the failed
      // read, the answer is that the request timed out.
      const bool sent = sendAll(simpleResponse(408, "408 Request Timeout\n"), {});
      return sent ? Outcome::kClose : Outcome::kBroken;
    }
    bool keep = request.KeepAlive() && !writer.ClosesAfter() && !server_->stopping.load() &&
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

  void reportHandlerFailure(ResponseWriter& writer, const std::string& what) {
    server_->options.errorLog("http: panic serving " + remote_ + ": " + what);
    writer.Reset();
    writer.WriteHeader(500);
    writer.Header().Set("Content-Type", "text/plain; charset=utf-8");
    writer.Write("Internal Server Error\n");
    writer.CloseAfter();
  }

  // After an answer that closes the connection: when the client may still
  // be sending (an unread body, pipelined requests), stop sending and read
  // what comes for a short while before closing, so that the client gets
  // the answer instead of a reset that would discard it.
  void lingerOrClose(bool answered) {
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

  void lingerRead() {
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

  void close() {
    state_.store(kClosed);
    closeSocket();
    markClosed();
  }

  void closeSocket() {
    deadline_.store(0);
    error_code ignored;
    socket_.shutdown(Protocol::socket::shutdown_both, ignored);
    socket_.close(ignored);
  }

  void markClosed() {
    if (!counted_.exchange(true)) {
      server_->connectionClosed(id_);
    }
  }

  static constexpr std::chrono::milliseconds kLingerTime{2000};
  static constexpr std::chrono::milliseconds kFirstRequestGrace{2000};
  static constexpr size_t kLingerBytes = 1 << 20;

  std::shared_ptr<Server::Impl> server_;
  Shard& shard_;
  Protocol::socket socket_;
  const int fd_;
  const uint64_t id_;
  // The deadline (steady-clock nanoseconds, 0 for none) and when the timer
  // is set to fire (0: not armed); timerMutex_ guards the timer itself.
  std::atomic<int64_t> deadline_{0};
  std::atomic<int64_t> timerAt_{0};
  std::atomic<bool> timedOut_{false};
  std::mutex timerMutex_;
  asio::steady_timer timer_;
  Phase phase_ = kWaitingForRequest;
  RequestReader reader_;
  std::atomic<int> state_{kIdle};
  std::atomic<bool> counted_{false};
  std::atomic<bool> servedOne_{false};  // a request has been read on it
  std::string remote_;
  std::string local_;
  bool expectContinue_ = false;
  bool continueSent_ = false;
  bool bodyFailed_ = false;
  bool bodyTimedOut_ = false;
  // Where a lingering close drops what still comes; made only then.
  std::unique_ptr<std::array<char, 4096>> lingerBuffer_;
  size_t lingered_ = 0;
  // The request being served and its response.
  Request request_;
  ResponseWriter writer_;
  // Of the handler's return and a deferred response's Done, how many are
  // still to come.
  std::atomic<int> unfinished_{0};
};

void Server::Impl::startAccept() {
  Shard& shard = pickShard();
  acceptor->async_accept(
      shard.io.get_executor(),
      [self = shared_from_this(), &shard](const error_code& ec, Protocol::socket socket) {
        self->onAccept(ec, shard, std::move(socket));
      });
}

void Server::Impl::onAccept(const error_code& ec, Shard& shard, Protocol::socket socket) {
  if (ec == asio::error::operation_aborted || !acceptor->is_open()) {
    return;  // a stop shut the listener; the socket, if any, closes here
  }
  // A connection a shared socket gave just as the stop began is served: no
  // other process can take it any more.
  const bool lateButServed = stopping.load() && listenShared.load() && !ec;
  if (stopping.load() && !lateButServed) {
    return;
  }
  if (ec) {
    const bool outOfResources = ec == asio::error::no_descriptors || ec.value() == ENFILE ||
                                ec == asio::error::no_buffer_space || ec == asio::error::no_memory;
    if (outOfResources || ec == asio::error::connection_aborted) {
      // Back off and retry, doubling up to a second, instead of spinning.
      acceptDelay = acceptDelay.count() == 0
                        ? std::chrono::milliseconds(5)
                        : std::min(acceptDelay * 2, std::chrono::milliseconds(1000));
      if (!acceptRetry) {
        acceptRetry.emplace(*acceptStrand);
      }
      acceptRetry->expires_after(acceptDelay);
      acceptRetry->async_wait([self = shared_from_this()](const error_code& wec) {
        if (!wec && self->acceptor->is_open()) {
          self->startAccept();
        }
      });
      options.errorLog("http: accept error: " + ec.message() + "; retrying in " +
                       std::to_string(acceptDelay.count()) + "ms");
      return;
    }
    {
      std::lock_guard lock(mutex);
      fatal = base::Error{"accept: " + ec.message()};
    }
    stop(false);
    return;
  }
  acceptDelay = std::chrono::milliseconds(0);
  if (listenFamily != AF_UNIX) {
    const int one = 1;
    ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  std::shared_ptr<Connection> connection;
  {
    std::lock_guard lock(mutex);
    if (openConnections >= maxConnections) {
      refuseConnection(socket.native_handle());
      startAccept();
      return;  // the socket closes as it goes out of scope
    }
    const uint64_t id = ++nextConnectionId;
    connection = std::make_shared<Connection>(shared_from_this(), shard, std::move(socket), id);
    connections.emplace(id, connection);
    ++openConnections;
  }
  connection->Start();
  if (!stopping.load()) {
    startAccept();
  }
}

// Answers a connection beyond the bound at once, without reading its
// request: what it sent is read and dropped first so that closing does not
// reset the connection before the client sees the answer.
void Server::Impl::refuseConnection(int fd) {
  std::array<char, 4096> scratch{};
  while (::recv(fd, scratch.data(), scratch.size(), MSG_DONTWAIT) > 0) {
  }
  static constexpr std::string_view kBusy =
      "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
      "Retry-After: 1\r\nConnection: close\r\nContent-Length: 37\r\n\r\n"
      "503 Service Unavailable: too busy now\n";
  ::send(fd, kBusy.data(), kBusy.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  ::shutdown(fd, SHUT_WR);
}

void Server::Impl::stop(bool force) {
  stopping.store(true);
  if (force) {
    forced.store(true);
  }
  // Refuse new connections from this moment on, not only once the acceptor's
  // thread gets to close it: shutting a listening socket down makes the
  // kernel refuse connects and fails the pending accept. A shared socket
  // (socket activation) must keep listening for the process that takes
  // over, so there only this process's descriptor closes, below.
  const int fd = listenFd.exchange(-1);
  if (fd >= 0 && !listenShared.load()) {
    ::shutdown(fd, SHUT_RDWR);
  }
  closeAcceptor();
  std::vector<std::shared_ptr<Connection>> live;
  {
    std::lock_guard lock(mutex);
    for (auto& [id, weak] : connections) {
      if (auto c = weak.lock()) {
        live.push_back(std::move(c));
      }
    }
  }
  for (auto& c : live) {
    if (force) {
      c->ForceClose();
    } else {
      c->CloseIfIdle();
    }
  }
  std::lock_guard lock(mutex);
  done.notify_all();
}

void Server::Impl::connectionClosed(uint64_t id) {
  std::lock_guard lock(mutex);
  if (connections.erase(id) > 0) {
    --openConnections;
  }
  done.notify_all();
}

base::Status ConfigureForDatabaseWaits(ServerOptions& options, const char* loopsVariable) {
  constexpr int64_t kMaxLoops = 1024;
  unsigned loops = std::max(2U, std::thread::hardware_concurrency() / 2);
  if (auto text = base::GetEnv(loopsVariable); text && !text->empty()) {
    const auto n = base::ParseInt64(*text);
    if (!n || *n <= 0 || *n > kMaxLoops) {
      return base::Error{std::string(loopsVariable) + " must be a whole number from 1 to " +
                         std::to_string(kMaxLoops) + ", not \"" + *text + "\""};
    }
    loops = static_cast<unsigned>(*n);
  }
  options.minThreads = loops;
  options.growAfter = std::chrono::milliseconds(10);
  options.spinBeforeSleep = std::chrono::microseconds(30);
  return {};
}

Server::Server(Handler handler, ServerOptions options)
    : impl_(std::make_shared<Impl>(std::move(handler), std::move(options))) {}

Server::~Server() {
  impl_->stop(true);
  std::unique_lock lock(impl_->poolMutex);
  impl_->exiting = true;
  for (auto& shard : impl_->shards) {
    shard.work.reset();
    shard.io.stop();
  }
  impl_->poolChanged.notify_all();
  impl_->poolChanged.wait(lock, [&] { return impl_->liveThreads == 0; });
  lock.unlock();
  // Handlers that never ran hold references to the server: destroying the
  // event loops destroys them, so nothing keeps the server alive.
  impl_->acceptRetry.reset();
  impl_->acceptor.reset();
  impl_->acceptStrand.reset();
  impl_->shards.clear();
}

namespace {

// The connection bound when none is set: the descriptor limit less a margin
// for files, database connections and the server's own descriptors.
size_t defaultMaxConnections() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return size_t{1} << 20;
  }
  const auto descriptors = static_cast<size_t>(limit.rlim_cur);
  const size_t margin = std::max<size_t>(256, descriptors / 10);
  return descriptors > 2 * margin ? descriptors - margin : descriptors / 2;
}

}  // namespace

base::Status Server::Serve(Listener listener) {
  RaiseOpenFileLimit();
  {
    std::lock_guard lock(impl_->mutex);
    impl_->maxConnections =
        impl_->options.maxConnections > 0 ? impl_->options.maxConnections : defaultMaxConnections();
  }
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(listener.fd(), reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    return base::Error{"serve: " + std::string(std::strerror(errno))};
  }
  const int family = ss.ss_family;
  impl_->listenFamily = family;
  impl_->listenShared.store(listener.Shared());
  const Protocol protocol(family, family == AF_UNIX ? 0 : IPPROTO_TCP);
  error_code ec;
  impl_->acceptor.emplace(*impl_->acceptStrand);
  impl_->acceptor->assign(protocol, listener.fd(), ec);
  if (ec) {
    return base::Error{"serve: " + ec.message()};
  }
  // The acceptor owns the descriptor now; the listener keeps only the duty
  // to remove a Unix socket file, which it does when it goes out of scope.
  impl_->listenFd.store(listener.Release());
  {
    std::lock_guard lock(impl_->mutex);
    impl_->acceptorClosed = false;
  }
  if (impl_->stopping.load()) {
    impl_->closeAcceptor();
  } else {
    asio::post(*impl_->acceptStrand, [impl = impl_] { impl->startAccept(); });
  }
  impl_->startThreads();
  std::unique_lock lock(impl_->mutex);
  impl_->done.wait(lock, [&] {
    return impl_->stopping.load() && impl_->acceptorClosed && impl_->openConnections == 0;
  });
  if (impl_->fatal) {
    return *impl_->fatal;
  }
  return {};
}

void Server::Shutdown() {
  impl_->stop(false);
}

void Server::Close() {
  impl_->stop(true);
}

bool Server::Stopping() const {
  return impl_->stopping.load();
}

size_t Server::OpenConnections() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->openConnections;
}

unsigned Server::ThreadCount() const {
  unsigned n = 0;
  for (const auto& shard : impl_->shards) {
    n += shard.threads.load();
  }
  return n;
}

}  // namespace http
