#pragma once
// One client connection's state machine (internal to the HTTP core): reads
// request heads, runs the handler, writes the response, and keeps, lingers
// over or closes the connection.
#include <array>
#include <atomic>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "http/loop_pool.hpp"
#include "http/message.hpp"
#include "http/request_reader.hpp"
#include "http/server.hpp"

namespace http::detail {

using Protocol = boost::asio::generic::stream_protocol;

// What a connection needs of the server that accepted it.
struct ConnectionHost {
  ConnectionHost(Handler h, ServerOptions o) : handler(std::move(h)), options(std::move(o)) {}
  ConnectionHost(const ConnectionHost&) = delete;
  ConnectionHost& operator=(const ConnectionHost&) = delete;
  virtual ~ConnectionHost() = default;

  // Called once for each connection, when it no longer counts as open.
  virtual void ConnectionClosed(uint64_t id) = 0;

  const Handler handler;
  const ServerOptions options;
  std::atomic<bool> stopping{false};  // a graceful or forceful stop began
};

// Its steps run one at a time: the asynchronous wait for a request head,
// then the handler and the synchronous body reads and response write on the
// thread that got the head, then the next wait.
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
  Connection(std::shared_ptr<ConnectionHost> host, EventLoop& loop, Protocol::socket socket,
             uint64_t id);

  // Begins waiting for the first request.
  void Start();
  // Graceful stop: closes the connection if it waits for its next request.
  void CloseIfIdle();
  // Forceful stop: whatever the connection is doing, the client sees it
  // closed.
  void ForceClose();

  // Deferral: a deferred response is complete; the loop its Later runs on.
  void Resume() override;
  boost::asio::io_context& Loop() const override { return loop_.Io(); }

  // The request body, read from the socket as the handler asks for it.
  base::Result<size_t> Read(char* buffer, size_t size) override;

 private:
  enum State { kIdle, kBusy, kClosed };
  // What the connection is waiting for, which decides the time-out.
  enum Phase { kWaitingForRequest, kWaitingForHead, kServing, kLingering };
  enum class Outcome { kKeep, kClose, kBroken };

  // Body reads and response writes.
  bool waitFor(short events, std::chrono::milliseconds timeout) const;
  std::optional<base::Error> receiveBody();
  bool mayRetrySend() const;
  bool sendAll(std::string_view first, std::string_view second);
  bool sendFilePart(const ResponseWriter::FilePart& file);

  // Deadlines.
  void setDeadlineAt(int64_t at);
  void setDeadlineAfter(std::chrono::milliseconds timeout);
  void armTimerLocked(int64_t at);
  void onTimer();

  // Reading heads.
  void readHeader();
  void parseOrRead();
  void readHead();
  void onRead(const boost::system::error_code& ec, size_t received);
  void onTimeout();
  std::chrono::milliseconds waitForRequestBound() const;
  void onHead();
  void refuse(const Refusal& refusal);

  // Serving a request.
  void serve();
  void finish();
  Outcome respond();
  void reportHandlerFailure(ResponseWriter& writer, const std::string& what);

  // Closing.
  void lingerOrClose(bool answered);
  void lingerRead();
  void close();
  void closeSocket();
  void markClosed();

  static constexpr std::chrono::milliseconds kLingerTime{2000};
  static constexpr std::chrono::milliseconds kFirstRequestGrace{2000};
  static constexpr size_t kLingerBytes = 1 << 20;

  std::shared_ptr<ConnectionHost> host_;
  EventLoop& loop_;
  Protocol::socket socket_;
  const int fd_;
  const uint64_t id_;
  // The deadline (steady-clock nanoseconds, 0 for none) and when the timer
  // is set to fire (0: not armed); timerMutex_ guards the timer itself.
  std::atomic<int64_t> deadline_{0};
  std::atomic<int64_t> timerAt_{0};
  std::atomic<bool> timedOut_{false};
  std::mutex timerMutex_;
  boost::asio::steady_timer timer_;
  Phase phase_ = kWaitingForRequest;
  RequestReader reader_;
  // A response has just gone out: the next read of a head waits for the
  // end of the loop's ready work.
  bool answered_ = false;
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

}  // namespace http::detail
