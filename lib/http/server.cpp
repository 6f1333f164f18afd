#include "http/server.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio/basic_socket_acceptor.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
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

namespace http {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using Protocol = asio::generic::stream_protocol;
using boost::system::error_code;

namespace {

// A body left unread by the handler is read and dropped up to this size so
// the connection can be kept; a larger one closes the connection instead.
constexpr uint64_t kMaxDrainBytes = uint64_t{256} * 1024;

bool isHttpParseError(const error_code& ec) {
  return ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category();
}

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
    head += std::to_string(w.Body().size());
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
  std::atomic<int> listenFd{-1};  // for stop(); the acceptor owns it

  std::atomic<bool> stopping{false};
  std::atomic<bool> forced{false};

  // Guards connections, openConnections, acceptorClosed and fatal.
  std::mutex mutex;
  std::condition_variable done;
  std::unordered_map<uint64_t, std::weak_ptr<Connection>> connections;
  uint64_t nextConnectionId = 0;
  size_t openConnections = 0;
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
};

// One client connection. Its steps run one at a time: the asynchronous wait
// for a request header, then the handler and the synchronous body reads and
// response write on the thread that got the header, then the next wait.
class Connection : public std::enable_shared_from_this<Connection>,
                   public base::Reader,
                   public Deferral {
 public:
  enum State { kIdle, kBusy, kClosed };

  Connection(std::shared_ptr<Server::Impl> server, Shard& shard, Protocol::socket socket,
             uint64_t id)
      : server_(std::move(server)),
        shard_(shard),
        socket_(std::move(socket)),
        fd_(socket_.native_handle()),
        id_(id),
        timer_(shard.io) {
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

  void Start() { readHeader(); }

  // Graceful stop: a connection waiting for its next request closes now.
  void CloseIfIdle() {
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
    if (size == 0 || parser_->is_done()) {
      return size_t{0};
    }
    if (expectContinue_ && !continueSent_) {
      continueSent_ = true;
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      error_code ec;
      armTimer(server_->options.writeTimeout);
      asio::write(socket_, asio::buffer(kContinue), ec);
      disarmTimer();
      if (ec) {
        return base::Error{"write 100 Continue: " + ec.message()};
      }
    }
    armTimer(server_->options.readTimeout);
    size_t got = 0;
    while (got == 0 && !parser_->is_done()) {
      auto& body = parser_->get().body();
      body.data = buffer;
      body.size = size;
      error_code ec;
      bhttp::read_some(socket_, buffer_, *parser_, ec);
      got = size - body.size;
      if (ec == bhttp::error::need_buffer) {
        ec = {};
      }
      if (ec) {
        disarmTimer();
        bodyFailed_ = true;
        if (ec == bhttp::error::partial_message || ec == asio::error::eof) {
          return base::Error{"unexpected EOF"};
        }
        return base::Error{ec.message()};
      }
    }
    disarmTimer();
    return got;
  }

 private:
  void readHeader() {
    if (server_->stopping.load()) {
      CloseIfIdle();
    }
    if (state_.load() == kClosed) {
      closeSocket();
      return;
    }
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(server_->options.maxHeaderBytes));
    parser_->body_limit(boost::none);
    armTimer(server_->options.readTimeout);
    bhttp::async_read_header(socket_, buffer_, *parser_,
                             [self = shared_from_this()](const error_code& ec, size_t) {
                               self->disarmTimer();
                               self->onHeader(ec);
                             });
  }

  void onHeader(const error_code& ec) {
    if (ec) {
      if (ec == bhttp::error::header_limit) {
        writeRaw(simpleResponse(431, "431 Request Header Fields Too Large"));
      } else if (isHttpParseError(ec) && ec != bhttp::error::end_of_stream &&
                 ec != bhttp::error::partial_message) {
        writeRaw(simpleResponse(400, "400 Bad Request"));
      }
      close();
      return;
    }
    int expected = kIdle;
    if (!state_.compare_exchange_strong(expected, kBusy)) {
      close();  // a stop closed this connection just as the request arrived
      return;
    }
    const auto& header = parser_->get();
    // A message that declares both lengths could be framed two ways by
    // different peers (request smuggling): refuse it.
    if (header.count(bhttp::field::content_length) > 0 &&
        header.count(bhttp::field::transfer_encoding) > 0) {
      writeRaw(simpleResponse(400, "400 Bad Request: both Content-Length and Transfer-Encoding"));
      close();
      return;
    }
    serve();
  }

  // Runs the handler for the request in parser_; its response goes out when
  // the handler returns, or for a deferred one when its Later is done.
  void serve() {
    const auto& header = parser_->get();
    request_ = Request();
    Request& request = request_;
    request.method = std::string(header.method_string());
    request.target = std::string(header.target());
    request.version = header.version();
    for (const auto& field : header) {
      request.headers.Add(field.name_string(), field.value());
    }
    request.remoteAddress = remote_;
    request.localAddress = local_;
    expectContinue_ =
        header.version() >= 11 && EqualsIgnoreCase(request.headers.Get("Expect"), "100-continue");
    continueSent_ = false;
    bodyFailed_ = false;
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
    const bool keep = respond();
    request_ = Request();  // drops the body reader's reference to this
    writer_ = ResponseWriter();
    int busy = kBusy;
    if (!keep || !state_.compare_exchange_strong(busy, kIdle)) {
      close();
      return;
    }
    readHeader();
  }

  // Writes the response in writer_ and drains what the handler left of the
  // body. Returns whether the connection stays open for another request.
  bool respond() {
    const auto& header = parser_->get();
    const Request& request = request_;
    const ResponseWriter& writer = writer_;
    bool keep = header.keep_alive() && !writer.ClosesAfter() && !server_->stopping.load() &&
                state_.load() != kClosed;
    // A body the handler left unread must go before the next request can be
    // read; small ones are drained, anything else closes the connection.
    bool drain = false;
    if (keep && !parser_->is_done()) {
      const auto left = parser_->content_length_remaining();
      if (bodyFailed_ || (expectContinue_ && !continueSent_) || !left || *left > kMaxDrainBytes) {
        keep = false;
      } else {
        drain = true;
      }
    }
    const bool head = request.method == "HEAD";
    const std::string status = serializeHead(request, writer, !keep);
    error_code ec;
    armTimer(server_->options.writeTimeout);
    if (head || bodyForbidden(writer.Status()) || writer.Body().empty()) {
      asio::write(socket_, asio::buffer(status), ec);
    } else {
      const std::array<asio::const_buffer, 2> parts{asio::buffer(status),
                                                    asio::buffer(writer.Body())};
      asio::write(socket_, parts, ec);
    }
    disarmTimer();
    if (ec) {
      return false;
    }
    if (drain) {
      char scratch[16384];
      while (!parser_->is_done()) {
        auto n = Read(scratch, sizeof scratch);
        if (!n || *n == 0) {
          return false;
        }
      }
    }
    return keep;
  }

  void reportHandlerFailure(ResponseWriter& writer, const std::string& what) {
    server_->options.errorLog("http: panic serving " + remote_ + ": " + what);
    writer.Reset();
    writer.WriteHeader(500);
    writer.Header().Set("Content-Type", "text/plain; charset=utf-8");
    writer.Write("Internal Server Error\n");
    writer.CloseAfter();
  }

  void writeRaw(const std::string& bytes) {
    error_code ec;
    armTimer(server_->options.writeTimeout);
    asio::write(socket_, asio::buffer(bytes), ec);
    disarmTimer();
  }

  void armTimer(std::chrono::milliseconds timeout) {
    if (timeout.count() <= 0) {
      return;
    }
    timer_.expires_after(timeout);
    timer_.async_wait([fd = fd_, weak = weak_from_this()](const error_code& ec) {
      if (!ec && !weak.expired()) {
        ::shutdown(fd, SHUT_RDWR);  // the blocked read or write fails
      }
    });
  }

  void disarmTimer() {
    if (server_->options.readTimeout.count() > 0 || server_->options.writeTimeout.count() > 0) {
      timer_.cancel();
    }
  }

  void close() {
    state_.store(kClosed);
    closeSocket();
    markClosed();
  }

  void closeSocket() {
    error_code ignored;
    socket_.shutdown(Protocol::socket::shutdown_both, ignored);
    socket_.close(ignored);
  }

  void markClosed() {
    if (!counted_.exchange(true)) {
      server_->connectionClosed(id_);
    }
  }

  std::shared_ptr<Server::Impl> server_;
  Shard& shard_;
  Protocol::socket socket_;
  const int fd_;
  const uint64_t id_;
  asio::steady_timer timer_;
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::buffer_body>> parser_;
  std::atomic<int> state_{kIdle};
  std::atomic<bool> counted_{false};
  std::string remote_;
  std::string local_;
  bool expectContinue_ = false;
  bool continueSent_ = false;
  bool bodyFailed_ = false;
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
  if (ec == asio::error::operation_aborted || !acceptor->is_open() || stopping.load()) {
    return;  // a stop shut the listener; the socket, if any, closes here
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
  if (stopping.load()) {
    return;  // the socket closes as it goes out of scope
  }
  if (listenFamily != AF_UNIX) {
    const int one = 1;
    ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  std::shared_ptr<Connection> connection;
  {
    std::lock_guard lock(mutex);
    const uint64_t id = ++nextConnectionId;
    connection = std::make_shared<Connection>(shared_from_this(), shard, std::move(socket), id);
    connections.emplace(id, connection);
    ++openConnections;
  }
  connection->Start();
  startAccept();
}

void Server::Impl::stop(bool force) {
  stopping.store(true);
  if (force) {
    forced.store(true);
  }
  // Refuse new connections from this moment on, not only once the acceptor's
  // thread gets to close it: shutting a listening socket down makes the
  // kernel refuse connects and fails the pending accept.
  const int fd = listenFd.exchange(-1);
  if (fd >= 0) {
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

base::Status Server::Serve(Listener listener) {
  RaiseOpenFileLimit();
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(listener.fd(), reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    return base::Error{"serve: " + std::string(std::strerror(errno))};
  }
  const int family = ss.ss_family;
  impl_->listenFamily = family;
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

unsigned Server::ThreadCount() const {
  unsigned n = 0;
  for (const auto& shard : impl_->shards) {
    n += shard.threads.load();
  }
  return n;
}

}  // namespace http
