#pragma once
// Requests and responses as the HTTP core hands them to handlers. Both are
// plain objects, so routing and request layers can be exercised without a
// socket: make a Request, call the handler, read the ResponseWriter.
#include <any>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/fd.hpp"
#include "base/reader.hpp"
#include "base/text.hpp"

namespace boost::asio {
class io_context;
}

namespace http {

struct Header {
  std::string name;
  std::string value;
};

// Header fields in the order received or set; names compare without case.
class Headers {
 public:
  std::string_view Get(std::string_view name) const;  // first value, or empty
  bool Has(std::string_view name) const;
  std::vector<std::string_view> Values(std::string_view name) const;
  void Set(std::string_view name, std::string_view value);  // replaces every value
  void Add(std::string_view name, std::string_view value);
  void Remove(std::string_view name);
  const std::vector<Header>& All() const { return fields_; }
  bool Empty() const { return fields_.empty(); }
  // Removes every field, keeping the room they took for the next ones.
  void Clear() { fields_.clear(); }

 private:
  std::vector<Header> fields_;
};

using base::EqualsIgnoreCase;

// The elements of every `name` field read as one comma-separated list, in
// order: spaces around each and its parameters (after ';') left out, empty
// ones skipped.
std::vector<std::string_view> ListElements(const Headers& headers, std::string_view name);
// Whether those elements hold `token` (compared without case).
bool HasToken(const Headers& headers, std::string_view name, std::string_view token);

class Request {
 public:
  Request() = default;
  // A request with its body held in memory, for tests and in-process calls.
  static Request Make(std::string method, std::string target, Headers headers = {},
                      std::string body = {});

  std::string method;
  std::string target;  // the request target as received: path and query
  unsigned version = 11;
  Headers headers;
  std::string remoteAddress;  // "host:port" of the client, "@" for a Unix socket
  std::string localAddress;

  std::string_view Path() const;                  // target up to '?', not decoded
  std::string_view Query() const;                 // after '?', empty when none
  std::optional<uint64_t> ContentLength() const;  // as declared
  bool Chunked() const;                           // Transfer-Encoding chunked
  bool KeepAlive() const;

  // What the framework's head step (HeadHook) left for its handler, such as
  // when it began the request; empty when none ran.
  std::any begun;

  // The body as a stream: the declared length or the chunked coding decoded.
  base::Reader& Body() { return body_ ? *body_ : noBody_; }
  void SetBody(std::shared_ptr<base::Reader> body) { body_ = std::move(body); }

  // Empties it for the next request of a connection; the texts and the
  // field list keep their room, so a keep-alive request allocates little.
  void Clear();

 private:
  std::shared_ptr<base::Reader> body_;  // none: the body is empty
  base::StringReader noBody_{std::string_view{}};
};

class ResponseWriter;

// Runs a step of a response under a framework's recovery layer: what the
// step throws is caught there and answered (a log line, a 500 page).
using Recovery = std::function<void(ResponseWriter&, const std::function<void()>&)>;

// What serves a request on an event loop (the core's connection, or the
// test kit's in-process server): a deferred response resumes it. Of the
// handler's return and a deferred response's Later being done, the second
// completes the response.
class Deferral {
 public:
  virtual ~Deferral() = default;
  // The event loop that serves the request.
  virtual boost::asio::io_context& Loop() const = 0;
  // Whether the client closed the connection while the response was
  // deferred: the core watches a deferred response's connection, so work
  // for a client that has gone can stop. False where nothing watches.
  bool ClientGone() const { return clientGone_.load(std::memory_order_relaxed); }

  // The Later of a deferred response is done (called once).
  void Resume() {
    if (unfinished_.fetch_sub(1) == 1) {
      Completed();
    }
  }

 protected:
  // The response in the writer is complete: send it. Called once a request,
  // on the thread of the handler's return or of the Later's Done.
  virtual void Completed() = 0;
  void MarkClientGone() { clientGone_.store(true, std::memory_order_relaxed); }

 private:
  friend void RunHandler(const std::function<void(Request&, ResponseWriter&)>& handler,
                         Request& request, ResponseWriter& writer,
                         const std::shared_ptr<Deferral>& deferral,
                         const std::function<void(ResponseWriter&, std::string_view)>& onFailure);
  friend void HandlerReturned(Deferral& deferral, const ResponseWriter& writer);
  std::atomic<int> unfinished_{0};
  std::atomic<bool> clientGone_{false};  // of the request being served
};

// Runs `handler` for one request, with `deferral` as what a deferred
// response resumes; what the handler throws is answered by `onFailure`
// (given what it said). The caller then calls HandlerReturned, which
// completes the response at once unless it was deferred.
void RunHandler(const std::function<void(Request&, ResponseWriter&)>& handler, Request& request,
                ResponseWriter& writer, const std::shared_ptr<Deferral>& deferral,
                const std::function<void(ResponseWriter&, std::string_view)>& onFailure);
void HandlerReturned(Deferral& deferral, const ResponseWriter& writer);

// A response that a handler answers after it has returned, once some
// asynchronous work (a database query on the request's event loop) is done:
//
//   http::Later later = w.Defer();
//   store::LoadOn(later.Loop(), id, [later, &w](Record record) mutable {
//     later.Finish([&] { w.Write(record.Text()); });
//   });
//
// The handler keeps the Later with that work; the writer and the request
// stay valid until the response is sent. Copies share one response: only
// the first Finish or Done of all copies counts, and when the last copy
// goes without one, what the writer holds is sent (500 when nothing was
// written). Later steps run under the writer's Recovery, as the handler
// ran under the framework's layers; without one, a step that throws gets
// the answer the core gives to a failed handler.
class Later {
 public:
  // Stands for no response (a Later moved from is one too): Finish, Run
  // and Done do nothing, and it has no loop.
  Later() = default;

  // The event loop serving the request, where asynchronous work completes.
  boost::asio::io_context& Loop() const;
  // Runs `step` under the recovery layer, then sends the response.
  void Finish(const std::function<void()>& step);
  // Runs a step that goes on asynchronously (it starts more work, whose
  // reply finishes the response) under the recovery layer. When the step
  // fails, the recovery layer's answer goes out and false is returned.
  bool Run(const std::function<void()>& step);
  // Sends the response as the writer holds it.
  void Done();
  // Whether the client has closed the connection meanwhile (a Later that
  // stands for no response: false). Cheap: work that goes on for long asks
  // it now and then, and gives up when it is true.
  bool ClientGone() const;
  // Finish, Run and Done send the response as their last act: from then
  // on the request and the writer may already serve the next request.

 private:
  friend class ResponseWriter;
  struct Shared;
  explicit Later(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

  std::shared_ptr<Shared> shared_;
};

// Collects one response. Nothing reaches the network until the handler
// returns (or, for a deferred response, until its Later is done), so request
// layers can still look at and change the status.
class ResponseWriter {
 public:
  Headers& Header() { return headers_; }
  const Headers& Header() const { return headers_; }

  // Sets the status; only the first call counts, as on the wire.
  void WriteHeader(int status);
  // Appends to the body; sends status 200 first when none was set.
  void Write(std::string_view data);
  bool HeaderWritten() const { return status_ != 0; }
  int Status() const { return status_ == 0 ? 200 : status_; }

  const std::string& Body() const { return body_; }
  std::string& MutableBody() { return body_; }
  // Replaces the status even when one was written (request layers only).
  void OverrideStatus(int status) { status_ = status; }

  // Sends `length` bytes of the open file `file` from `offset` on as the
  // rest of the body, after what Write() appended. The core streams them in
  // bounded pieces, so a large file costs no memory of its size.
  void SendFile(base::UniqueFd file, uint64_t offset, uint64_t length);
  // The same with a descriptor that other responses may hold too (one open
  // file for every download of it). The core reads at explicit offsets and
  // never moves the file position, so sharing it across connections and
  // threads is safe; the writer keeps its share until Reset or its end.
  void SendFile(std::shared_ptr<const base::UniqueFd> file, uint64_t offset, uint64_t length);
  // Sends `bytes` as the body's next part, after what Write() appended and
  // before a file part: a buffer that other responses may send at the same
  // time (one kept picture for every download of it), never copied. The
  // writer keeps its share until Reset or its end; the bytes must not change
  // while any response holds them.
  void SendShared(std::shared_ptr<const std::string> bytes);
  // The shared part of the body; empty when there is none.
  std::string_view Shared() const {
    return shared_ ? std::string_view(*shared_) : std::string_view();
  }
  // The file part of the body; `length` is 0 when there is none.
  struct FilePart {
    int fd = -1;
    uint64_t offset = 0;
    uint64_t length = 0;
  };
  FilePart File() const { return FilePart{file_ ? file_->get() : -1, fileOffset_, fileLength_}; }
  // Length of the whole body: what was written, the shared and the file part.
  uint64_t BodyLength() const { return body_.size() + Shared().size() + fileLength_; }

  // Closes the connection after this response.
  void CloseAfter() { close_ = true; }
  bool ClosesAfter() const { return close_; }

  // Clears the status, headers and body written so far (a failure answer
  // replaces them); the deferral, the recovery and the completion steps stay.
  void Reset();
  // Makes it a fresh writer for the next response of a connection: all of
  // it cleared, the deferral, recovery and completion steps too. A small
  // body's room is kept for the next one; a large one's is given back.
  void Renew();

  // Defers the response (see Later), once, from the handler. Only a writer
  // that a server (or the test kit's in-process server) gave can defer: a
  // second call, or one on any other writer, is an error in the program
  // that ends the process with a message.
  Later Defer();
  bool Deferred() const { return deferred_; }
  // Asks the core to watch the connection for the client's close while the
  // deferred response is made (Later::ClientGone); for long work only, as
  // the watch costs a system call or two a request. From the handler.
  void WatchForClose() { watchClose_ = true; }
  bool WatchesForClose() const { return watchClose_; }
  // The event loop serving the request, while the handler runs (a Later
  // keeps it for the later steps); nullptr for a writer no server gave.
  boost::asio::io_context* Loop() const;
  // Runs `step` once the response is complete, just before it is sent:
  // after the handler returns, or after Done for a deferred response.
  // Request layers use it for what must see the final status (a log line).
  void OnComplete(std::function<void()> step);
  // For a request layer that runs after the handler: `step` at once when
  // the response is complete already (not deferred), else OnComplete.
  void WhenComplete(std::function<void()> step);
  // Runs and clears the completion steps, latest first (whatever serves
  // the request calls it).
  void Complete();
  // What a deferred response resumes; set by whatever serves the request
  // while its handler runs.
  void SetDeferral(std::shared_ptr<Deferral> deferral) { deferral_ = std::move(deferral); }
  // How later steps of a deferred response are protected; the framework's
  // recovery layer sets it.
  void SetRecovery(Recovery recovery) { recovery_ = std::move(recovery); }
  // Runs `step` under the recovery layer, or, without one, answers what it
  // throws as the core answers a failed handler. True when it returned.
  bool Recovered(const std::function<void()>& step);

 private:
  Headers headers_;
  std::string body_;
  std::shared_ptr<const std::string> shared_;
  std::shared_ptr<const base::UniqueFd> file_;
  uint64_t fileOffset_ = 0;
  uint64_t fileLength_ = 0;
  int status_ = 0;
  bool close_ = false;
  bool deferred_ = false;
  bool watchClose_ = false;
  std::shared_ptr<Deferral> deferral_;
  Recovery recovery_;
  std::vector<std::function<void()>> completions_;
};

using Handler = std::function<void(Request&, ResponseWriter&)>;

// The bounds of one request's body.
struct BodyLimits {
  // A body declared longer is not waited for (the handler runs at once and
  // finds it cut short: a read fails with kTooLarge); a chunked one is cut
  // here. Either closes the connection after the answer.
  uint64_t maxBytes = 0;
  // Bytes held in memory; past them the body goes to an unlinked temporary
  // file.
  size_t memoryBytes = 0;
};

// What a framework does once a request's head is complete and before its
// body is received (only for a request that has a body): it begins the
// request, as its layers would (its start line, and its end line as a
// completion step on the writer), and returns the bounds of the route the
// request matched, given the server's. When the core answers the request
// itself (a body that ends early, stalls or cannot be stored), it sets the
// status it sends on the writer and runs the completion steps, so the
// framework's end line shows that status. The writer's Loop() is the
// request's loop while it runs.
using HeadHook = std::function<BodyLimits(Request&, ResponseWriter&, BodyLimits)>;

// Standard reason phrase of a status code ("OK", "Not Found"); empty if unknown.
std::string_view ReasonPhrase(int status);

}  // namespace http
