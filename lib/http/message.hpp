#pragma once
// Requests and responses as the HTTP core hands them to handlers. Both are
// plain objects, so routing and request layers can be exercised without a
// socket: make a Request, call the handler, read the ResponseWriter.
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

 private:
  std::vector<Header> fields_;
};

using base::EqualsIgnoreCase;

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

  // The body as a stream: the declared length or the chunked coding decoded.
  base::Reader& Body() { return *body_; }
  void SetBody(std::shared_ptr<base::Reader> body) { body_ = std::move(body); }

 private:
  std::shared_ptr<base::Reader> body_ = EmptyBody();
  static std::shared_ptr<base::Reader> EmptyBody();
};

// What a deferred response resumes: the core's connection, or in-memory
// bookkeeping for a writer that no server gave.
class Deferral {
 public:
  virtual ~Deferral() = default;
  // The response in the writer is complete; send it. Called once.
  virtual void Resume() = 0;
  // The event loop that serves the request; nullptr for an in-memory writer.
  virtual boost::asio::io_context* Loop() const = 0;
};

// A response that a handler answers after it has returned, once some
// asynchronous work (a database query) is done. The handler keeps the Later
// with that work and calls Done when the writer holds the whole response;
// the writer and the request stay valid until then. A Later dropped without
// Done sends what the writer holds, 500 when nothing was written.
class Later {
 public:
  Later() = default;
  Later(Later&& other) noexcept = default;
  Later& operator=(Later&& other) noexcept;
  Later(const Later&) = delete;
  Later& operator=(const Later&) = delete;
  ~Later();

  // Sends the response; later calls do nothing.
  void Done();
  // The event loop that serves the request, where asynchronous work should
  // complete; nullptr when the writer came from no server.
  boost::asio::io_context* Loop() const;

 private:
  friend class ResponseWriter;
  Later(class ResponseWriter* writer, std::shared_ptr<Deferral> target)
      : writer_(writer), target_(std::move(target)) {}
  void abandon();

  class ResponseWriter* writer_ = nullptr;
  std::shared_ptr<Deferral> target_;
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
  // The file part of the body; `length` is 0 when there is none.
  struct FilePart {
    int fd = -1;
    uint64_t offset = 0;
    uint64_t length = 0;
  };
  FilePart File() const { return FilePart{file_.get(), fileOffset_, fileLength_}; }
  // Length of the whole body: what was written and the file part.
  uint64_t BodyLength() const { return body_.size() + fileLength_; }

  // Closes the connection after this response.
  void CloseAfter() { close_ = true; }
  bool ClosesAfter() const { return close_; }

  // Clears the status, headers and body written so far (a failure answer
  // replaces them); a deferral and the completion steps stay.
  void Reset();

  // Defers the response (see Later). Call at most once, from the handler.
  Later Defer();
  bool Deferred() const { return deferred_; }
  // Runs `step` once the response is complete, just before it is sent:
  // after the handler returns, or after Done for a deferred response (at
  // once when that is past: an in-memory writer completes at Done).
  // Request layers use it for what must see the final status (a log line).
  void OnComplete(std::function<void()> step);
  // Runs and clears the completion steps, latest first (the core and the
  // in-memory deferral call it).
  void Complete();
  // The core's connection, which a deferred response resumes.
  void SetDeferral(std::shared_ptr<Deferral> deferral) { deferral_ = std::move(deferral); }

 private:
  Headers headers_;
  std::string body_;
  base::UniqueFd file_;
  uint64_t fileOffset_ = 0;
  uint64_t fileLength_ = 0;
  int status_ = 0;
  bool close_ = false;
  bool deferred_ = false;
  bool completed_ = false;
  std::shared_ptr<Deferral> deferral_;
  std::vector<std::function<void()>> completions_;
};

using Handler = std::function<void(Request&, ResponseWriter&)>;

// The whole body of a collected response, the file part read in (for tests
// and in-process callers); an unreadable file part ends the text early.
std::string CollectBody(const ResponseWriter& writer);

// Standard reason phrase of a status code ("OK", "Not Found"); empty if unknown.
std::string_view ReasonPhrase(int status);

}  // namespace http
