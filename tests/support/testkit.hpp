#pragma once
// Helpers for integration tests: start a built program as a child process,
// wait until it listens, talk HTTP to it, stop it and collect what it wrote.
#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/message.hpp"

// libpq's connection (PGconn).
struct pg_conn;

namespace testkit {

using namespace std::chrono_literals;

// A TCP port on 127.0.0.1 that nothing listens on right now.
int FreePort();
// build/bin/<name>, from QT_BIN_DIR.
std::string Binary(const std::string& name);
// The source tree, from QT_SOURCE_DIR.
std::string SourceDir();
// The throwaway PostgreSQL's connection string (QT_TEST_DSN); the calling
// test fails when it is not set.
std::string Dsn();
// How many times `what` occurs in `text`, overlapping ones included.
size_t Occurrences(std::string_view text, std::string_view what);
// This process's resident memory in bytes (VmRSS of /proc/self/status).
size_t ResidentBytes();
// Built with AddressSanitizer or ThreadSanitizer, whose allocators keep
// freed memory aside for a while: resident memory tells nothing there.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitizedAllocator = true;
#else
inline constexpr bool kSanitizedAllocator = false;
#endif
// Where temporary files go: TMPDIR, or /tmp when it is unset or empty.
std::string TempRoot();

// A fresh empty directory under TempRoot(), named after `tag`, removed with
// the object.
class TempDir {
 public:
  explicit TempDir(std::string_view tag = "qt-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

struct ProcessOptions {
  std::vector<std::string> args;
  // Added to (or, with an empty optional, removed from) the environment.
  std::map<std::string, std::optional<std::string>> env;
  std::string cwd;
  bool clearEnv = false;  // start from an empty environment (PATH kept)
};

// A program started for a test. It is killed when the thread that started it
// ends (the test's own thread), so nothing outlives a crashed or timed-out test.
class Process {
 public:
  Process(const std::string& path, ProcessOptions options = {});
  ~Process();  // kills the process if it still runs
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  std::string Stdout() const;
  std::string Stderr() const;
  // Waits until `text` appears in standard output (or error); false on timeout
  // or when the process ended first.
  bool WaitForOutput(const std::string& text, std::chrono::milliseconds timeout = 10s,
                     bool onStderr = false);
  // How many times `text` occurs in standard output (or error) so far.
  size_t Count(const std::string& text, bool onStderr = false) const;
  // Waits until `text` occurs at least `times` times in standard output (or
  // error). A request's log lines may be written a little after its answer
  // went out, so a test that reads them waits for the line that ends the
  // request first. False on timeout, or when the process ended with fewer.
  bool WaitForCount(const std::string& text, size_t times, std::chrono::milliseconds timeout = 5s,
                    bool onStderr = false);
  void Signal(int signal);
  // The exit status, or nullopt if it did not end in time. A process ended
  // by a signal gives 128 + the signal's number.
  std::optional<int> Wait(std::chrono::milliseconds timeout = 10s);
  bool Running();

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::string outPath_;
  std::string errPath_;
};

// Waits until a TCP connect to 127.0.0.1:port succeeds.
bool WaitForPort(int port, std::chrono::milliseconds timeout = 10s);

struct Response {
  int status = 0;
  http::Headers headers;
  std::string body;
  bool closed = false;  // the server closed the connection after it
};

// The responses in `bytes` (what a server sent on one connection), in order,
// as far as they parse; none of them answers a HEAD request.
std::vector<Response> ParseResponses(const std::string& bytes);

// What came back on a connection read to its end.
struct Exchange {
  std::string bytes;                     // everything the server sent
  std::vector<Response> responses;       // parsed from `bytes`
  bool closed = false;                   // the server closed or reset it before the deadline
  std::chrono::milliseconds elapsed{0};  // until the close (or the deadline)
  std::vector<int> Statuses() const;
};

// One client connection to 127.0.0.1:port or to a Unix socket path.
class Client {
 public:
  explicit Client(int port);
  explicit Client(const std::string& unixPath);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return fd_ >= 0; }
  void Send(const std::string& bytes);
  // Closes the sending side: the server sees the end of what was sent.
  void ShutdownWrite();
  // Reads one response; HEAD responses carry no body. nullopt when the
  // connection closed (or timed out) before a whole response arrived.
  std::optional<Response> Read(bool head = false, std::chrono::milliseconds timeout = 30s);
  // Everything until the server closes the connection.
  std::string ReadToClose(std::chrono::milliseconds timeout = 10s);
  // Everything until the server closes (or resets) the connection, with
  // whether it did so before the timeout and the responses it sent.
  Exchange ReadUntilClosed(std::chrono::milliseconds timeout = 10s);
  // Up to `max` bytes, as many as arrive within the timeout.
  std::string ReadAtMost(size_t max, std::chrono::milliseconds timeout);
  // True when a read would not block: bytes, or the server's close, arrived.
  bool WaitReadable(std::chrono::milliseconds timeout);
  // True once a read saw the server's close or reset.
  bool peerClosed() const { return peerClosed_; }
  // Sends a request with Host and Content-Length filled in, reads the answer.
  std::optional<Response> Request(
      const std::string& method, const std::string& target, const std::string& body = "",
      const std::vector<std::pair<std::string, std::string>>& headers = {});

 private:
  int fd_ = -1;
  std::string buffered_;
  bool peerClosed_ = false;
};

// One request on a fresh connection; status 0 when no answer came.
Response Fetch(int port, const std::string& method, const std::string& target,
               const std::string& body = "",
               const std::vector<std::pair<std::string, std::string>>& headers = {});

// Sends `bytes` on a fresh connection to 127.0.0.1:port at once and reads
// until the server closes it (or the timeout passes).
Exchange RawExchange(int port, const std::string& bytes, std::chrono::milliseconds timeout = 5s);

// Runs SQL on the test database; returns the first column of every row.
std::vector<std::string> Sql(const std::string& statement);

// Waits until some session of the test database waits for a lock that the
// session with backend process `holderPid` holds; false on timeout.
bool WaitForSessionBlockedBy(int holderPid, std::chrono::milliseconds timeout = 5s);

// Creates `schema` and a posts table in it when they do not exist. Test
// processes that start together take turns on an advisory lock, since
// concurrent "if not exists" creations can still collide. False, with the
// server's message added as a failure, when it cannot be done.
bool EnsurePostsTable(const std::string& schema);

// A posts table (id bigserial primary key, content text, author text) in a
// schema of its own, made anew on a connection to `dsn`, filled by `fill`
// (SQL, may be empty) and analyzed only if `fill` says so: autovacuum is off
// for it. The destructor drops the schema.
class FreshPosts {
 public:
  FreshPosts(const std::string& dsn, std::string schema, const std::string& fill);
  ~FreshPosts();
  FreshPosts(const FreshPosts&) = delete;
  FreshPosts& operator=(const FreshPosts&) = delete;

  // The plan that a statement prepared once and kept runs on from its
  // sixth execution when it is planned for every parameter value alike:
  // `sql` prepared with the parameter types `types` (OIDs, 0 for one the
  // server infers; fewer than the statement's parameters leave the rest
  // inferred), shown by EXPLAIN EXECUTE under plan_cache_mode =
  // force_generic_plan with every parameter NULL, its search path this
  // table's schema. The plan's lines, or "error: " and the server's message.
  std::string GenericPlan(const std::string& sql, const std::vector<unsigned>& types);

 private:
  std::string run(const std::string& sql);

  std::string schema_;
  std::unique_ptr<pg_conn, void (*)(pg_conn*)> conn_;
};

}  // namespace testkit
