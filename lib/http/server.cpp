// Accepting connections and stopping: the server owns the listener's
// acceptor, the pool of event loops that serve its connections, and the
// register of open connections that a stop closes.
#include "http/server.hpp"

#include <fcntl.h>
#include <linux/filter.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/basic_socket_acceptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/fd.hpp"
#include "base/memory.hpp"
#include "base/ordered_lines.hpp"
#include "http/answers.hpp"
#include "http/connection.hpp"
#include "http/loop_pool.hpp"

namespace http {
namespace asio = boost::asio;
using boost::system::error_code;
using detail::Connection;
using detail::EventLoop;
using detail::Protocol;

namespace {

// Fills in what the options leave to the server: an error log to standard
// error, one event loop per core (at least two), the bound on answers
// waiting for slow readers.
ServerOptions withDefaults(ServerOptions options) {
  if (!options.errorLog) {
    options.errorLog = [](std::string_view line) {
      std::string text(line);
      text += '\n';
      base::OrderedLines::StandardError().WriteNow(text);
    };
  }
  if (options.eventLoops == 0) {
    options.eventLoops = std::max(2U, std::thread::hardware_concurrency());
  }
  if (options.maxUnsentBytes == 0) {
    constexpr uint64_t kLeast = uint64_t{16} << 20;
    options.maxUnsentBytes = static_cast<size_t>(std::max(base::MemoryLimit() / 128, kLeast));
  }
  return options;
}

}  // namespace

struct Server::Impl : detail::ConnectionHost, std::enable_shared_from_this<Server::Impl> {
  Impl(Handler h, ServerOptions o)
      : ConnectionHost(std::move(h), withDefaults(std::move(o))),
        pool(detail::LoopPoolOptions{options.eventLoops, options.growAfter,
                                     options.spinBeforeSleep}) {
    acceptStrand.emplace(asio::make_strand(pool.First().Io()));
  }

  // Whether the listener still takes connections. A stop drains it first:
  // the connections the kernel already completed for it are accepted and
  // served, then it closes.
  enum class Accepting { kOn, kDraining, kOff };

  detail::LoopPool pool;
  std::optional<asio::strand<asio::io_context::executor_type>> acceptStrand;
  // Touched only on acceptStrand: the acceptor, its retry and settle
  // timers, and the state of accepting.
  std::optional<asio::basic_socket_acceptor<Protocol>> acceptor;
  std::optional<asio::steady_timer> acceptRetry;
  std::optional<asio::steady_timer> drainSettle;
  std::chrono::milliseconds acceptDelay{0};
  Accepting accepting = Accepting::kOn;
  bool acceptPending = false;  // an accept is outstanding on the acceptor
  bool drainSettled = false;   // the drain has waited for handshakes under way
  bool drainForced = false;    // a forceful stop: what the queue holds is dropped
  int listenFamily = AF_UNSPEC;
  std::atomic<bool> listenShared{false};  // set when serving starts
  std::atomic<int> listenFd{-1};          // for stop(); the acceptor owns it

  // Guards connections, openConnections, maxConnections, acceptorClosed,
  // fatal and pathOwner.
  mutable std::mutex mutex;
  std::condition_variable done;
  std::unordered_map<uint64_t, std::weak_ptr<Connection>> connections;
  uint64_t nextConnectionId = 0;
  size_t openConnections = 0;
  size_t maxConnections = 0;  // set when serving starts
  // Connections refused beyond the bound since the error log last said so,
  // and when it did: it says so at most once a second.
  uint64_t refusedUnreported = 0;
  std::chrono::steady_clock::time_point refusalReported{};
  bool acceptorClosed = true;
  std::optional<base::Error> fatal;
  // The listener after its descriptor went to the acceptor: it still owns
  // the file of a Unix socket, which a stop removes.
  std::optional<Listener> pathOwner;

  void startAccept();
  void onAccept(const error_code& ec, EventLoop& loop, Protocol::socket socket);
  void adopt(EventLoop& loop, Protocol::socket socket);
  void endAccepting(bool force);
  void drainQueue();
  void acceptQueued();
  void closeListening();
  void stop(bool force);
  void refuseNewAfterTakingQueue(int fd);
  void ConnectionClosed(uint64_t id) override;
  static void refuseConnection(int fd);
  // The error log's line for a connection refused beyond the bound, at most
  // one a second (the later ones counted into the next); `mutex` held, the
  // line written after it.
  std::optional<std::string> refusedLineLocked(int fd);
};

// How long a draining listener waits for the handshakes it already answered
// to complete before it closes: a round trip on any network the servers
// run on, with room to spare.
constexpr std::chrono::milliseconds kHandshakeSettle{50};

void Server::Impl::startAccept() {
  if (accepting != Accepting::kOn) {
    return;
  }
  EventLoop& loop = pool.Next();
  acceptPending = true;
  acceptor->async_accept(
      loop.Io().get_executor(),
      [self = shared_from_this(), &loop](const error_code& ec, Protocol::socket socket) {
        self->onAccept(ec, loop, std::move(socket));
      });
}

void Server::Impl::onAccept(const error_code& ec, EventLoop& loop, Protocol::socket socket) {
  acceptPending = false;
  if (accepting == Accepting::kDraining) {
    // A stop cancelled this accept, or it had completed already: a
    // connection it took is served like the others the queue holds.
    if (!ec && !drainForced) {
      adopt(loop, std::move(socket));
    }
    drainQueue();
    return;
  }
  if (accepting == Accepting::kOff || ec == asio::error::operation_aborted) {
    return;
  }
  if (ec && stopping.load()) {
    // A stop that could not filter the listener made it stop listening,
    // which fails the accept under way: the drain the stop queued takes
    // over, and the stop is no failure of serving.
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
        if (!wec) {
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
  adopt(loop, std::move(socket));
  startAccept();
}

// Serves an accepted connection on its loop, or answers it 503 beyond the
// connection bound.
void Server::Impl::adopt(EventLoop& loop, Protocol::socket socket) {
  if (listenFamily != AF_UNIX) {
    const int one = 1;
    ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  std::shared_ptr<Connection> connection;
  std::optional<std::string> refused;
  {
    std::lock_guard lock(mutex);
    if (openConnections >= maxConnections) {
      refused = refusedLineLocked(socket.native_handle());  // while the peer is known
      refuseConnection(socket.native_handle());
    } else {
      const uint64_t id = ++nextConnectionId;
      connection = std::make_shared<Connection>(shared_from_this(), loop, std::move(socket), id);
      connections.emplace(id, connection);
      ++openConnections;
    }
  }
  if (!connection) {
    if (refused) {
      options.errorLog(*refused);
    }
    return;  // the socket closes as it goes out of scope
  }
  connection->Start();
}

// Answers a connection beyond the bound at once, without reading its
// request: what it sent is read and dropped first so that closing does not
// reset the connection before the client sees the answer.
void Server::Impl::refuseConnection(int fd) {
  std::array<char, 4096> scratch{};
  while (::recv(fd, scratch.data(), scratch.size(), MSG_DONTWAIT) > 0) {
  }
  static const std::array<Header, 1> kRetry{Header{"Retry-After", "1"}};
  const auto busy = CoreAnswer(503, "too busy now", kRetry);
  ::send(fd, busy.data(), busy.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  ::shutdown(fd, SHUT_WR);
}

std::optional<std::string> Server::Impl::refusedLineLocked(int fd) {
  ++refusedUnreported;
  const auto now = std::chrono::steady_clock::now();
  if (refusalReported != std::chrono::steady_clock::time_point{} &&
      now - refusalReported < std::chrono::seconds(1)) {
    return std::nullopt;
  }
  sockaddr_storage peer{};
  socklen_t length = sizeof peer;
  std::string from = "an unknown address";
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0) {
    from = FormatSocketAddress(&peer, length);
  }
  std::string line = "http: refused a connection from " + from +
                     ": 503 Service Unavailable (open connections at their bound, " +
                     std::to_string(maxConnections) + ")";
  if (refusedUnreported > 1) {
    line += "; " + std::to_string(refusedUnreported - 1) + " more refused since the last line";
  }
  refusedUnreported = 0;
  refusalReported = now;
  return line;
}

// Ends accepting, on the acceptor's strand. A graceful stop first takes
// what the listener's queue holds: those clients' connects succeeded, and
// closing the listener under them would reset them. A shared listener
// keeps its queue for the process that takes over. A forceful stop closes
// at once, also a drain under way.
void Server::Impl::endAccepting(bool force) {
  asio::post(*acceptStrand, [self = shared_from_this(), force] {
    if (force) {
      self->drainForced = true;
    }
    if (!self->acceptor || self->accepting == Accepting::kOff) {
      return;
    }
    if (self->accepting == Accepting::kDraining) {
      if (force && !self->acceptPending) {
        self->closeListening();
      }
      return;
    }
    self->accepting = Accepting::kDraining;
    if (self->acceptRetry) {
      self->acceptRetry->cancel();
    }
    if (self->acceptPending) {
      error_code ignored;
      self->acceptor->cancel(ignored);  // its handler goes on with the drain
      return;
    }
    self->drainQueue();
  });
}

// Accepts what the queue holds; the first time, waits a moment for
// handshakes under way and takes what they added; then closes.
void Server::Impl::drainQueue() {
  if (accepting != Accepting::kDraining) {
    return;
  }
  const bool takeQueue = !listenShared.load() && !drainForced;
  if (takeQueue) {
    acceptQueued();
  }
  if (takeQueue && !drainSettled) {
    drainSettled = true;
    drainSettle.emplace(*acceptStrand);
    drainSettle->expires_after(kHandshakeSettle);
    drainSettle->async_wait([self = shared_from_this()](const error_code&) { self->drainQueue(); });
    return;
  }
  closeListening();
}

void Server::Impl::acceptQueued() {
  error_code ec;
  acceptor->non_blocking(true, ec);
  for (;;) {
    EventLoop& loop = pool.Next();
    Protocol::socket socket(loop.Io());
    acceptor->accept(socket, ec);
    if (ec) {
      return;  // empty (or failing: nothing more to take)
    }
    adopt(loop, std::move(socket));
  }
}

void Server::Impl::closeListening() {
  accepting = Accepting::kOff;
  if (drainSettle) {
    drainSettle->cancel();
  }
  if (acceptRetry) {
    acceptRetry->cancel();
  }
  error_code ignored;
  acceptor->close(ignored);
  std::lock_guard lock(mutex);
  acceptorClosed = true;
  done.notify_all();
}

namespace {

// Makes a listening TCP socket drop new connection attempts (a SYN without
// an ACK) while the handshakes it already answered still complete: the
// client's connect waits and is tried again in a second, by when the
// listener is closed (refused) or a successor listens (served). Closing or
// shutting the socket down at once instead would reset every connection in
// its queue.
bool dropNewConnectionAttempts(int fd) {
  constexpr uint32_t kTcpFlagsOffset = 13;  // a filter on a TCP socket sees its header
  constexpr uint32_t kSyn = 0x02;
  constexpr uint32_t kSynAck = 0x12;
  std::array<sock_filter, 5> code{{
      BPF_STMT(BPF_LD | BPF_B | BPF_ABS, kTcpFlagsOffset),  // the flags
      BPF_STMT(BPF_ALU | BPF_AND | BPF_K, kSynAck),         // SYN and ACK of them
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kSyn, 0, 1),      // a SYN alone: a new attempt
      BPF_STMT(BPF_RET | BPF_K, 0),                         // drop
      BPF_STMT(BPF_RET | BPF_K, 0xFFFFFFFF),                // keep all of it
  }};
  const sock_fprog program{static_cast<unsigned short>(code.size()), code.data()};
  return ::setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof program) == 0;
}

// Every connection a listening socket's queue holds right now, without
// waiting for more.
std::vector<base::UniqueFd> takeQueuedNow(int fd) {
  std::vector<base::UniqueFd> taken;
  for (;;) {
    const int c = ::accept4(fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (c >= 0) {
      taken.emplace_back(c);
    } else if (errno != EINTR) {
      return taken;  // empty (or failing: nothing more to take)
    }
  }
}

}  // namespace

// Where the kernel refuses a socket filter (some do to an unprivileged
// user), the listener stops listening at once, so new attempts are refused
// rather than left to a queue that closes: what the queue held until then
// is taken first and served like every accepted connection.
void Server::Impl::refuseNewAfterTakingQueue(int fd) {
  auto taken = takeQueuedNow(fd);
  ::shutdown(fd, SHUT_RDWR);
  if (taken.empty()) {
    return;
  }
  asio::post(*acceptStrand, [self = shared_from_this(), taken = std::move(taken)]() mutable {
    for (auto& queued : taken) {
      EventLoop& loop = self->pool.Next();
      Protocol::socket socket(loop.Io());
      error_code ec;
      socket.assign(Protocol(self->listenFamily, IPPROTO_TCP), queued.get(), ec);
      if (!ec) {
        queued.release();  // the socket owns it now
        self->adopt(loop, std::move(socket));
      }
    }
  });
}

void Server::Impl::stop(bool force) {
  stopping.store(true);
  // New clients find no server from this moment on, not only once the
  // acceptor's strand gets to it; those already queued are still served
  // (endAccepting). A shared socket (socket activation) keeps listening
  // for the process that takes over, so there only this process's
  // descriptor closes.
  const int fd = listenFd.exchange(-1);
  if (fd >= 0 && !listenShared.load()) {
    if (force) {
      ::shutdown(fd, SHUT_RDWR);
    } else if (listenFamily != AF_UNIX && !dropNewConnectionAttempts(fd)) {
      refuseNewAfterTakingQueue(fd);
    }
  }
  {
    std::lock_guard lock(mutex);
    if (pathOwner) {
      pathOwner->RemovePath();
    }
  }
  endAccepting(force);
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

void Server::Impl::ConnectionClosed(uint64_t id) {
  std::lock_guard lock(mutex);
  if (connections.erase(id) > 0) {
    --openConnections;
  }
  done.notify_all();
}

Server::Server(Handler handler, ServerOptions options)
    : impl_(std::make_shared<Impl>(std::move(handler), std::move(options))) {}

Server::~Server() {
  impl_->stop(true);
  impl_->pool.Stop();
  // Handlers that never ran hold references to the server: destroying the
  // event loops destroys them, so nothing keeps the server alive.
  impl_->acceptRetry.reset();
  impl_->drainSettle.reset();
  impl_->acceptor.reset();
  impl_->acceptStrand.reset();
  impl_->pool.Destroy();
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

// Grows the process's descriptor table once, now, to what the connection
// bound needs (a socket and an open file each), up to the descriptor limit
// and at most kReservedDescriptors (half a megabyte of kernel memory). The
// kernel grows the table of a process with several threads by waiting for
// every processor to pass a quiescent point: done while connections arrive,
// each growth stalls every thread opening a descriptor, handlers included,
// for milliseconds, and the loops grow for handlers that merely opened a
// file. Reaching the bound later would grow the table as far anyway.
constexpr uint64_t kReservedDescriptors = uint64_t{1} << 16;

void reserveDescriptorTable(int open, size_t connections) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == 0) {
    return;
  }
  const uint64_t wanted =
      std::min({2 * uint64_t{connections} + 256, uint64_t{limit.rlim_cur}, kReservedDescriptors});
  const int highest = static_cast<int>(wanted) - 1;
  const int probe = ::fcntl(open, F_DUPFD_CLOEXEC, highest);
  if (probe >= 0) {
    ::close(probe);
  }
}

}  // namespace

base::Status Server::Serve(Listener listener) {
  RaiseOpenFileLimit();
  base::MapLargeBlocks();  // answers and bodies freed go back to the system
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
  reserveDescriptorTable(listener.fd(), impl_->maxConnections);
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
  // to remove a Unix socket file, which a stop or the end of serving does.
  impl_->listenFd.store(listener.Release());
  {
    std::lock_guard lock(impl_->mutex);
    impl_->acceptorClosed = false;
    impl_->pathOwner.emplace(std::move(listener));
  }
  asio::post(*impl_->acceptStrand, [impl = impl_] {
    if (impl->stopping.load()) {
      impl->endAccepting(false);  // stopped before serving: the queue is still served
    } else {
      impl->startAccept();
    }
  });
  impl_->pool.Start();
  std::unique_lock lock(impl_->mutex);
  impl_->done.wait(lock, [&] {
    return impl_->stopping.load() && impl_->acceptorClosed && impl_->openConnections == 0;
  });
  impl_->pathOwner.reset();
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

size_t Server::OpenConnections() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->openConnections;
}

uint64_t Server::UnsentBytes() const {
  return impl_->unsent.Held();
}

uint64_t Server::DroppedReaders() const {
  return impl_->unsent.Dropped();
}

}  // namespace http
