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
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "base/temp_file.hpp"
#include "http/loop_pool.hpp"
#include "http/message.hpp"
#include "http/request_reader.hpp"
#include "http/send_budget.hpp"
#include "http/server.hpp"

namespace http::detail {

using Protocol = boost::asio::generic::stream_protocol;

// What a connection needs of the server that accepted it.
struct ConnectionHost {
  ConnectionHost(Handler h, ServerOptions o)
      : handler(std::move(h)), options(std::move(o)), unsent(options.maxUnsentBytes) {}
  ConnectionHost(const ConnectionHost&) = delete;
  ConnectionHost& operator=(const ConnectionHost&) = delete;
  virtual ~ConnectionHost() = default;

  // Called once for each connection, when it no longer counts as open.
  virtual void ConnectionClosed(uint64_t id) = 0;

  const Handler handler;
  const ServerOptions options;
  SendBudget unsent;                  // answers waiting for slow readers, in total
  std::atomic<bool> stopping{false};  // a graceful or forceful stop began
};

// Its steps run one at a time, each on a thread of its event loop, and none
// waits for the client: the asynchronous wait for a request head, then for
// its body (held in memory up to a bound, past it in a temporary file), the
// handler once the whole request is in, and the asynchronous sending of the
// response (a file part in pieces, as the socket takes them), then the next
// wait. A body that stalls or breaks off is answered by the core itself and
// never reaches the handler.
//
// Time-outs: the connection keeps one deadline for what it waits for (the
// next request, the rest of a head, progress of a body or of a response,
// the end of a lingering close). Its timer fires at or before that deadline
// and is re-armed when the deadline has moved on, so a connection that
// moves its deadline with every request pays an atomic store, not a timer
// operation. An expired deadline shuts the socket down (its reading side,
// or both while a response goes out), and the pending operation, woken,
// decides what follows.
class Connection : public std::enable_shared_from_this<Connection>, public Deferral {
 public:
  Connection(std::shared_ptr<ConnectionHost> host, EventLoop& loop, Protocol::socket socket,
             uint64_t id);
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() override;

  // Begins waiting for the first request.
  void Start();
  // Graceful stop: a connection waiting for a request closes unless one
  // comes within a short grace.
  void CloseIfIdle();
  // Forceful stop: whatever the connection is doing, the client sees it
  // closed.
  void ForceClose();

  // Deferral: the loop that serves the requests.
  boost::asio::io_context& Loop() const override { return loop_.Io(); }

 protected:
  // Deferral: the response is complete; it is sent from the loop.
  void Completed() override;

 private:
  enum State { kIdle, kBusy, kClosed };
  // What the connection is waiting for, which decides the time-out.
  enum Phase {
    kWaitingForRequest,
    kWaitingForHead,
    kReceivingBody,
    kServing,
    kSending,
    kLingering
  };

  // What goes out: the head (or the whole of one of the core's own
  // answers), the written body, the shared part and the file part.
  struct Outgoing {
    std::string head;
    size_t headSent = 0;
    std::string_view body;
    size_t bodySent = 0;
    std::string_view shared;  // held by the writer until the response is out
    size_t sharedSent = 0;
    ResponseWriter::FilePart file;
    uint64_t fileSent = 0;
    std::string piece;  // a piece of the file read in, where sendfile cannot be used
    bool sendfileFails = false;
    bool ownAnswer = false;  // the core's own answer, after which it closes
    bool keep = false;       // the connection serves another request after it

    // Ready for the next response; the head's buffer is kept.
    void Reset() {
      head.clear();
      headSent = 0;
      body = {};
      bodySent = 0;
      shared = {};
      sharedSent = 0;
      file = {};
      fileSent = 0;
      std::string().swap(piece);
      sendfileFails = false;
      ownAnswer = false;
      keep = false;
    }
  };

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
  void reportRefusal(const Refusal& refusal);
  void refuseBody(const Refusal& refusal);

  // Receiving a body.
  void startBody();
  BodyLimits bodyLimits();
  void receiveBody();
  bool decodeBody();
  void readBody();
  void onBodyRead(const boost::system::error_code& ec, size_t received);
  bool takeBody(const boost::system::error_code& ec, size_t received);

  // Serving a request.
  void serve();
  void watchClient();
  void finish();
  void reportHandlerFailure(ResponseWriter& writer, std::string_view what);

  // Sending.
  void sendOwnAnswer(std::string answer);
  void sendResponse();
  void sendSome();
  void waitWritable(std::function<void()> next);
  void sendFilePieces();
  void onSent(bool sent);
  void tookSome();
  void stopWaiting();

  // Closing.
  void lingerOrClose(bool answered);
  void lingerRead();
  void close();
  void closeSocket();
  void markClosed();

  static constexpr std::chrono::milliseconds kLingerTime{2000};
  static constexpr std::chrono::milliseconds kStopGrace{2000};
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
  std::atomic<Phase> phase_{kWaitingForRequest};
  RequestReader reader_;
  std::atomic<int> state_{kIdle};
  std::atomic<bool> counted_{false};
  std::string remote_;
  std::string local_;
  // Where a lingering close drops what still comes; made only then.
  std::unique_ptr<std::array<char, 4096>> lingerBuffer_;
  size_t lingered_ = 0;
  // The request being served, its body as received and its response.
  Request request_;
  std::shared_ptr<base::SpillBuffer> body_;
  bool bodyCut_ = false;                // the body goes on past the bound: not all of it is held
  uint64_t bodyLimit_ = 0;              // the bound of the body being received
  size_t bodyRead_ = size_t{4} * 1024;  // the size of the next read of a body
  ResponseWriter writer_;
  Outgoing out_;
  // The answer while its reader is slow: counted in the host's budget from
  // the first send the socket did not take whole until the answer is done.
  WaitingAnswer waiting_;
};

}  // namespace http::detail
