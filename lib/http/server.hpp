#pragma once
// The HTTP/1.1 server core: accepts connections on a listener and runs the
// handler for each request. Every connection is served concurrently with
// every other, on a few event loops: heads and bodies are received and
// responses sent asynchronously, so an idle, trickling or non-reading client
// costs its connection's state and no thread. A handler runs once its whole
// request has arrived; it should not block (a database round trip waits on
// the loop's pipelined connections, long work goes to a pool of its own and
// defers its answer). One that does block anyway makes its loop grow a
// thread, so the other connections on that loop go on.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "base/result.hpp"
#include "base/settings.hpp"
#include "http/listener.hpp"
#include "http/message.hpp"

namespace http {

// What one client may cost the server. Every bound has a default near that
// of widely trusted servers; ReadLimitSettings takes them from the
// environment. A zero time-out turns that time-out off.
struct ServerOptions {
  // The request line beyond this many bytes is answered 414, the whole head
  // beyond this many 431; a connection never buffers more than that while
  // a head arrives.
  size_t maxRequestLineBytes = size_t{8} * 1024;
  size_t maxHeaderBytes = size_t{64} * 1024;
  // The whole head must arrive within this from its first byte (else 408
  // and close); a keep-alive connection waiting for its next request is
  // closed after this long.
  std::chrono::milliseconds headTimeout{30'000};
  std::chrono::milliseconds idleTimeout{60'000};
  // A request body that makes no progress for this long is abandoned (408
  // when an answer can still be sent, else the connection closes); a client
  // that takes none of its response for this long is dropped.
  std::chrono::milliseconds bodyTimeout{30'000};
  std::chrono::milliseconds sendTimeout{30'000};
  // The most bytes of a request body received for a handler (onHead may
  // set another for the route). A body declared longer is not read: the
  // handler runs at once and finds it cut short (a read fails with
  // kTooLarge) and may refuse it with 413; a chunked one is cut at the
  // bound the same way. Either closes the connection after the answer.
  uint64_t maxBodyBytes = uint64_t{1} << 30;
  // Bytes of one body held in memory (onHead may set another); past it the
  // body goes to an unlinked temporary file.
  size_t bodyMemoryBytes = size_t{1} << 20;
  // Bytes of written answers that wait for slow readers, across every
  // connection of the server. An answer counts once the socket does not
  // take it whole at once, until it is sent; when one more would pass this
  // bound, the connections whose readers have taken nothing for longest
  // are dropped until it fits. 0: a 128th of the memory the process
  // may use (base::MemoryLimit), at least 16 MiB.
  size_t maxUnsentBytes = 0;
  // Open connections at most; beyond it a new connection is answered 503
  // with Retry-After and closed. 0: the descriptor limit less a margin for
  // files and database connections.
  size_t maxConnections = 0;
  // Event loops, each with one thread normally (the monitor adds threads to
  // a loop whose handlers block); 0 means one per core, at least two.
  unsigned eventLoops = 0;
  // A loop gets another thread when all of its threads are inside handlers
  // that have not returned since the last millisecond (handlers that
  // block), and that has held for this long. Servers whose handlers rarely block can wait
  // longer, so that a thread that was merely preempted does not count.
  std::chrono::milliseconds growAfter{1};
  // How long a loop's thread that ran out of work keeps looking for more
  // before it sleeps; zero (the default) sleeps at once. Worth a few tens
  // of microseconds to a server whose answers wait on another local
  // process: the answer is then picked up without a wake-up, for at most
  // that much processor time per burst of work.
  std::chrono::microseconds spinBeforeSleep{0};
  // Where the core reports what it cannot answer (a handler that threw, a
  // failing accept, a body it could not store) and the connections it
  // refused before a request's head was complete. Defaults to standard
  // error.
  std::function<void(std::string_view)> errorLog;
  // The framework's step between a request's head and its body (see
  // HeadHook): its start line, and the route's bounds in place of
  // maxBodyBytes and bodyMemoryBytes.
  HeadHook onHead;
};

// Takes the bounds above from the environment, for every program alike:
// HTTP_MAX_REQUEST_LINE and HTTP_MAX_HEADER_BYTES (bytes), HTTP_HEAD_TIMEOUT,
// HTTP_IDLE_TIMEOUT, HTTP_BODY_TIMEOUT, HTTP_SEND_TIMEOUT (durations such as
// "250ms", "30s", "2m", or a number of seconds; 0 turns one off),
// HTTP_MAX_CONNECTIONS and HTTP_MAX_UNSENT_BYTES. Unset or empty variables keep the options'
// values; anything unreadable fails, naming the variable.
base::Status ReadLimitSettings(ServerOptions& options);

// A duration as the settings write it; nullopt when it is not one.
using base::ParseDuration;

class Server {
 public:
  explicit Server(Handler handler, ServerOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Serves on the listener until a stop has completed: Shutdown() or Close()
  // was called and no connection is left. Fails only when accepting fails
  // for good.
  base::Status Serve(Listener listener);

  // Graceful stop: stop accepting, close idle connections at once, close
  // each busy connection when its current response is complete. Returns at
  // once; safe from any thread, repeated calls do nothing more.
  void Shutdown();
  // Forceful stop: stop accepting and close every connection at once.
  void Close();

  // Connections open now (for metrics).
  size_t OpenConnections() const;
  // Bytes of answers waiting for slow readers now, and the readers dropped
  // so far to keep them within maxUnsentBytes (for metrics and tests).
  uint64_t UnsentBytes() const;
  uint64_t DroppedReaders() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace http
