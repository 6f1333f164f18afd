// Accepting connections and stopping: the server owns the listener's
// acceptor, the pool of event loops that serve its connections, and the
// register of open connections that a stop closes.
#include "http/server.hpp"

#include <fcntl.h>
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
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>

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
// error, one event loop per core (at least two).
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

  detail::LoopPool pool;
  std::optional<asio::strand<asio::io_context::executor_type>> acceptStrand;
  std::optional<asio::basic_socket_acceptor<Protocol>> acceptor;  // touched only on acceptStrand
  std::optional<asio::steady_timer> acceptRetry;
  std::chrono::milliseconds acceptDelay{0};
  int listenFamily = AF_UNSPEC;
  std::atomic<bool> listenShared{false};  // set when serving starts
  std::atomic<int> listenFd{-1};          // for stop(); the acceptor owns it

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
  void onAccept(const error_code& ec, EventLoop& loop, Protocol::socket socket);
  void stop(bool force);
  void ConnectionClosed(uint64_t id) override;
  static void refuseConnection(int fd);
};

void Server::Impl::startAccept() {
  EventLoop& loop = pool.Next();
  acceptor->async_accept(
      loop.Io().get_executor(),
      [self = shared_from_this(), &loop](const error_code& ec, Protocol::socket socket) {
        self->onAccept(ec, loop, std::move(socket));
      });
}

void Server::Impl::onAccept(const error_code& ec, EventLoop& loop, Protocol::socket socket) {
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
    connection = std::make_shared<Connection>(shared_from_this(), loop, std::move(socket), id);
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
  static const std::array<Header, 1> kRetry{Header{"Retry-After", "1"}};
  const auto busy = CoreAnswer(503, "too busy now", kRetry);
  ::send(fd, busy.data(), busy.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  ::shutdown(fd, SHUT_WR);
}

void Server::Impl::stop(bool force) {
  stopping.store(true);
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
  impl_->pool.Start();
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

size_t Server::OpenConnections() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->openConnections;
}

}  // namespace http
