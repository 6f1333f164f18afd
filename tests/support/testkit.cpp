#include "testkit.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

extern char** environ;

namespace testkit {
namespace fs = std::filesystem;

int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

std::string Binary(const std::string& name) {
  const char* dir = std::getenv("QT_BIN_DIR");
  return std::string(dir != nullptr ? dir : "build/bin") + "/" + name;
}

std::string SourceDir() {
  const char* dir = std::getenv("QT_SOURCE_DIR");
  return dir != nullptr ? dir : ".";
}

std::string Dsn() {
  const char* dsn = std::getenv("QT_TEST_DSN");
  if (dsn == nullptr || *dsn == '\0') {
    ADD_FAILURE() << "QT_TEST_DSN is not set: run the tests through scripts/test";
    return "host=/nonexistent";
  }
  return dsn;
}

size_t Occurrences(std::string_view text, std::string_view what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1)) {
    ++n;
  }
  return n;
}

size_t ResidentBytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) {
      return static_cast<size_t>(std::stoull(line.substr(6))) * 1024;  // the figure is in kB
    }
  }
  ADD_FAILURE() << "no VmRSS in /proc/self/status";
  return 0;
}

std::string TempRoot() {
  const char* dir = std::getenv("TMPDIR");
  return dir != nullptr && *dir != '\0' ? dir : "/tmp";
}

TempDir::TempDir(std::string_view tag) {
  std::string pattern = TempRoot() + "/" + std::string(tag) + ".XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
  }
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

namespace {

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string tempPath(const char* tag) {
  std::string pattern = TempRoot() + "/qt-proc-" + tag + ".XXXXXX";
  const int fd = ::mkstemp(pattern.data());
  ::close(fd);
  return pattern;
}

}  // namespace

Process::Process(const std::string& path, ProcessOptions options)
    : outPath_(tempPath("out")), errPath_(tempPath("err")) {
  std::map<std::string, std::string> env;
  if (!options.clearEnv) {
    for (char** e = environ; *e != nullptr; ++e) {
      std::string kv(*e);
      const auto eq = kv.find('=');
      env[kv.substr(0, eq)] = eq == std::string::npos ? "" : kv.substr(eq + 1);
    }
  } else if (const char* p = std::getenv("PATH")) {
    env["PATH"] = p;
  }
  for (const auto& [k, v] : options.env) {
    if (v) {
      env[k] = *v;
    } else {
      env.erase(k);
    }
  }
  std::vector<std::string> envStrings;
  for (const auto& [k, v] : env) {
    envStrings.push_back(k + "=" + v);
  }
  std::vector<char*> envp;
  for (auto& s : envStrings) {
    envp.push_back(s.data());
  }
  envp.push_back(nullptr);
  std::vector<std::string> argStrings{path};
  argStrings.insert(argStrings.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  for (auto& s : argStrings) {
    argv.push_back(s.data());
  }
  argv.push_back(nullptr);

  const pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ == 0) {
    // The program ends with the test that started it, also when the test
    // crashes or is killed by its time limit before any destructor runs.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) {
      ::_exit(125);
    }
    const int out = ::open(outPath_.c_str(), O_WRONLY | O_TRUNC);
    const int err = ::open(errPath_.c_str(), O_WRONLY | O_TRUNC);
    const int null = ::open("/dev/null", O_RDONLY);
    ::dup2(null, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    ::setpgid(0, 0);
    if (!options.cwd.empty() && ::chdir(options.cwd.c_str()) != 0) {
      ::_exit(126);
    }
    ::execve(path.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
}

Process::~Process() {
  if (Running()) {
    ::kill(pid_, SIGKILL);
    Wait(5s);
  }
  ::unlink(outPath_.c_str());
  ::unlink(errPath_.c_str());
}

std::string Process::Stdout() const {
  return readFile(outPath_);
}
std::string Process::Stderr() const {
  return readFile(errPath_);
}

bool Process::WaitForOutput(const std::string& text, std::chrono::milliseconds timeout,
                            bool onStderr) {
  return WaitForCount(text, 1, timeout, onStderr);
}

size_t Process::Count(const std::string& text, bool onStderr) const {
  return Occurrences(onStderr ? Stderr() : Stdout(), text);
}

bool Process::WaitForCount(const std::string& text, size_t times, std::chrono::milliseconds timeout,
                           bool onStderr) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (Count(text, onStderr) >= times) {
      return true;
    }
    if (!Running()) {
      return Count(text, onStderr) >= times;
    }
    std::this_thread::sleep_for(5ms);
  }
  return Count(text, onStderr) >= times;
}

void Process::Signal(int signal) {
  if (pid_ > 0 && !status_) {
    ::kill(pid_, signal);
  }
}

std::optional<int> Process::Wait(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!status_) {
    int raw = 0;
    const pid_t r = ::waitpid(pid_, &raw, WNOHANG);
    if (r == pid_) {
      status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
      break;
    }
    if (r < 0 || std::chrono::steady_clock::now() >= deadline) {
      break;
    }
    std::this_thread::sleep_for(5ms);
  }
  return status_;
}

bool Process::Running() {
  return pid_ > 0 && !Wait(0ms);
}

namespace {

// Whether a connection to a loopback port that nothing listens on was made
// to itself: the kernel may pick that very port as the connection's own,
// and TCP's simultaneous open then connects the socket to itself. Such a
// socket also holds the port, so a server that binds it next fails.
bool selfConnected(int fd) {
  sockaddr_in local{};
  sockaddr_in peer{};
  socklen_t localLen = sizeof local;
  socklen_t peerLen = sizeof peer;
  return ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLen) == 0 &&
         ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLen) == 0 &&
         local.sin_port == peer.sin_port && local.sin_addr.s_addr == peer.sin_addr.s_addr;
}

}  // namespace

bool WaitForPort(int port, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    Client c(port);
    if (c.connected()) {
      return true;
    }
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

Client::Client(int port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || selfConnected(fd_)) {
    ::close(fd_);
    fd_ = -1;
  }
}

Client::Client(const std::string& unixPath) {
  fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, unixPath.c_str(), sizeof addr.sun_path - 1);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

Client::~Client() {
  if (fd_ >= 0) {
    ::close(fd_);
  }
}

void Client::Send(const std::string& bytes) {
  size_t off = 0;
  while (fd_ >= 0 && off < bytes.size()) {
    const ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n <= 0) {
      return;
    }
    off += static_cast<size_t>(n);
  }
}

void Client::ShutdownWrite() {
  if (fd_ >= 0) {
    ::shutdown(fd_, SHUT_WR);
  }
}

namespace {

// Waits for readable data; false on timeout.
bool waitReadable(int fd, std::chrono::milliseconds timeout) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(timeout.count())) > 0;
}

}  // namespace

std::optional<Response> Client::Read(bool head, std::chrono::milliseconds timeout) {
  namespace bhttp = boost::beast::http;
  bhttp::response_parser<bhttp::string_body> parser;
  parser.body_limit(boost::none);
  parser.header_limit(8 << 20);
  parser.skip(head);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Feed what is buffered; the parser tells how much it used.
    while (!buffered_.empty()) {
      boost::system::error_code ec;
      const size_t used = parser.put(boost::asio::buffer(buffered_), ec);
      buffered_.erase(0, used);
      if (ec == bhttp::error::need_more) {
        break;
      }
      if (ec) {
        return std::nullopt;
      }
      if (parser.is_done()) {
        break;
      }
      if (used == 0) {
        break;
      }
    }
    if (parser.is_done()) {
      break;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (fd_ < 0 || left.count() <= 0 || !waitReadable(fd_, left)) {
      return std::nullopt;
    }
    char chunk[65536];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) {
      // Closed before a byte of a response: no response (put_eof on an
      // untouched parser would report a complete, empty 200).
      if (!parser.got_some()) {
        return std::nullopt;
      }
      boost::system::error_code ec;
      parser.put_eof(ec);
      if (!ec && parser.is_done()) {
        break;
      }
      return std::nullopt;
    }
    buffered_.append(chunk, static_cast<size_t>(n));
  }
  Response r;
  const auto& msg = parser.get();
  r.status = static_cast<int>(msg.result_int());
  for (const auto& f : msg) {
    r.headers.Add(f.name_string(), f.value());
  }
  r.body = msg.body();
  r.closed = !msg.keep_alive();
  return r;
}

std::string Client::ReadToClose(std::chrono::milliseconds timeout) {
  return ReadUntilClosed(timeout).bytes;
}

Exchange Client::ReadUntilClosed(std::chrono::milliseconds timeout) {
  Exchange x;
  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + timeout;
  x.bytes = std::move(buffered_);
  buffered_.clear();
  while (fd_ >= 0 && !peerClosed_) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !waitReadable(fd_, left)) {
      break;
    }
    char chunk[65536];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) {
      peerClosed_ = true;  // end of stream, or a reset
      break;
    }
    x.bytes.append(chunk, static_cast<size_t>(n));
  }
  x.closed = peerClosed_;
  x.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  x.responses = ParseResponses(x.bytes);
  return x;
}

std::string Client::ReadAtMost(size_t max, std::chrono::milliseconds timeout) {
  std::string out = buffered_.substr(0, std::min(max, buffered_.size()));
  buffered_.erase(0, out.size());
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (fd_ >= 0 && !peerClosed_ && out.size() < max) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !waitReadable(fd_, left)) {
      break;
    }
    std::string chunk(std::min<size_t>(max - out.size(), 1 << 20), '\0');
    const ssize_t n = ::recv(fd_, chunk.data(), chunk.size(), 0);
    if (n <= 0) {
      peerClosed_ = true;
      break;
    }
    out.append(chunk, 0, static_cast<size_t>(n));
  }
  return out;
}

bool Client::WaitReadable(std::chrono::milliseconds timeout) {
  return !buffered_.empty() || (fd_ >= 0 && waitReadable(fd_, timeout));
}

std::optional<Response> Client::Request(
    const std::string& method, const std::string& target, const std::string& body,
    const std::vector<std::pair<std::string, std::string>>& headers) {
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: localhost\r\n";
  bool hasLength = false;
  for (const auto& [k, v] : headers) {
    req += k + ": " + v + "\r\n";
    hasLength = hasLength || http::EqualsIgnoreCase(k, "Content-Length") ||
                http::EqualsIgnoreCase(k, "Transfer-Encoding");
  }
  if (!hasLength && (!body.empty() || method == "POST" || method == "PUT")) {
    req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  req += "\r\n" + body;
  Send(req);
  return Read(method == "HEAD");
}

Response Fetch(int port, const std::string& method, const std::string& target,
               const std::string& body,
               const std::vector<std::pair<std::string, std::string>>& headers) {
  Client c(port);
  auto r = c.Request(method, target, body, headers);
  return r ? *r : Response{};
}

std::vector<Response> ParseResponses(const std::string& bytes) {
  namespace bhttp = boost::beast::http;
  std::vector<Response> out;
  std::string_view rest = bytes;
  while (!rest.empty()) {
    bhttp::response_parser<bhttp::string_body> parser;
    parser.eager(true);
    parser.body_limit(boost::none);
    parser.header_limit(8 << 20);
    boost::system::error_code ec;
    const size_t used = parser.put(boost::asio::buffer(rest.data(), rest.size()), ec);
    rest.remove_prefix(std::min(used, rest.size()));
    if (!parser.is_done() && (!ec || ec == bhttp::error::need_more) && parser.is_header_done()) {
      // A body that runs to the end of the stream.
      ec = {};
      parser.put_eof(ec);
    }
    if (ec || !parser.is_done()) {
      break;
    }
    const auto& msg = parser.get();
    Response r;
    r.status = static_cast<int>(msg.result_int());
    for (const auto& f : msg) {
      r.headers.Add(f.name_string(), f.value());
    }
    r.body = msg.body();
    r.closed = !msg.keep_alive();
    out.push_back(std::move(r));
  }
  return out;
}

std::vector<int> Exchange::Statuses() const {
  std::vector<int> out;
  for (const auto& r : responses) {
    out.push_back(r.status);
  }
  return out;
}

Exchange RawExchange(int port, const std::string& bytes, std::chrono::milliseconds timeout) {
  Client c(port);
  c.Send(bytes);
  return c.ReadUntilClosed(timeout);
}

bool EnsurePostsTable(const std::string& schema) {
  // Any fixed number serves as the lock's key, as long as every test uses it.
  const std::string sql =
      "begin; select pg_advisory_xact_lock(7460521);"
      " create schema if not exists " +
      schema + "; create table if not exists " + schema +
      ".posts (id bigserial primary key, content text, author text); commit";
  std::unique_ptr<PGconn, decltype(&PQfinish)> conn(PQconnectdb(Dsn().c_str()), &PQfinish);
  if (PQstatus(conn.get()) != CONNECTION_OK) {
    ADD_FAILURE() << "connect: " << PQerrorMessage(conn.get());
    return false;
  }
  std::unique_ptr<PGresult, decltype(&PQclear)> res(PQexec(conn.get(), sql.c_str()), &PQclear);
  if (PQresultStatus(res.get()) != PGRES_COMMAND_OK) {
    ADD_FAILURE() << "creating " << schema << ".posts: " << PQerrorMessage(conn.get());
    return false;
  }
  return true;
}

std::vector<std::string> Sql(const std::string& statement) {
  std::unique_ptr<PGconn, decltype(&PQfinish)> conn(PQconnectdb(Dsn().c_str()), &PQfinish);
  std::vector<std::string> out;
  if (PQstatus(conn.get()) != CONNECTION_OK) {
    ADD_FAILURE() << "connect: " << PQerrorMessage(conn.get());
    return out;
  }
  std::unique_ptr<PGresult, decltype(&PQclear)> res(PQexec(conn.get(), statement.c_str()),
                                                    &PQclear);
  const auto status = PQresultStatus(res.get());
  if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) {
    ADD_FAILURE() << statement << ": " << PQerrorMessage(conn.get());
    return out;
  }
  for (int i = 0; i < PQntuples(res.get()); ++i) {
    out.emplace_back(PQgetisnull(res.get(), i, 0) ? "<NULL>" : PQgetvalue(res.get(), i, 0));
  }
  return out;
}

bool WaitForSessionBlockedBy(int holderPid, std::chrono::milliseconds timeout) {
  const std::string query = "select count(*) from pg_stat_activity where " +
                            std::to_string(holderPid) + " = any(pg_blocking_pids(pid))";
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (Sql(query) == std::vector<std::string>{"0"}) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

FreshPosts::FreshPosts(const std::string& dsn, std::string schema, const std::string& fill)
    : schema_(std::move(schema)), conn_(PQconnectdb(dsn.c_str()), &PQfinish) {
  if (PQstatus(conn_.get()) != CONNECTION_OK) {
    ADD_FAILURE() << "connect: " << PQerrorMessage(conn_.get());
    return;
  }
  const std::vector<std::string> setup = {
      "set client_min_messages = warning",
      "drop schema if exists " + schema_ + " cascade",
      "create schema " + schema_,
      "create table " + schema_ +
          ".posts (id bigserial primary key, content text, author text)"
          " with (autovacuum_enabled = false)",
      "set search_path = " + schema_,
      fill,
      "set plan_cache_mode = force_generic_plan"};
  for (const std::string& sql : setup) {
    if (const std::string failed = run(sql); !failed.empty()) {
      ADD_FAILURE() << sql << ": " << failed;
    }
  }
}

FreshPosts::~FreshPosts() {
  if (PQstatus(conn_.get()) == CONNECTION_OK) {
    run("drop schema if exists " + schema_ + " cascade");
  }
}

// Runs `sql` (nothing when empty); the server's message when it failed.
std::string FreshPosts::run(const std::string& sql) {
  if (sql.empty()) {
    return "";
  }
  std::unique_ptr<PGresult, decltype(&PQclear)> res(PQexec(conn_.get(), sql.c_str()), &PQclear);
  const auto status = PQresultStatus(res.get());
  return status == PGRES_TUPLES_OK || status == PGRES_COMMAND_OK
             ? ""
             : std::string(PQresultErrorMessage(res.get()));
}

std::string FreshPosts::GenericPlan(const std::string& sql, const std::vector<unsigned>& types) {
  using ResultPtr = std::unique_ptr<PGresult, decltype(&PQclear)>;
  const ResultPtr prepared(
      PQprepare(conn_.get(), "qt_plan", sql.c_str(), static_cast<int>(types.size()), types.data()),
      &PQclear);
  if (PQresultStatus(prepared.get()) != PGRES_COMMAND_OK) {
    return "error: " + std::string(PQresultErrorMessage(prepared.get()));
  }
  const ResultPtr described(PQdescribePrepared(conn_.get(), "qt_plan"), &PQclear);
  std::string explain = "explain execute qt_plan(";
  for (int i = 0; i < PQnparams(described.get()); ++i) {
    explain += i == 0 ? "NULL" : ", NULL";
  }
  explain += ")";
  const ResultPtr plan(PQexec(conn_.get(), explain.c_str()), &PQclear);
  std::string out;
  if (PQresultStatus(plan.get()) != PGRES_TUPLES_OK) {
    out = "error: " + std::string(PQresultErrorMessage(plan.get()));
  }
  for (int row = 0; row < PQntuples(plan.get()); ++row) {
    out += std::string(PQgetvalue(plan.get(), row, 0)) + "\n";
  }
  run("deallocate qt_plan");
  return out;
}

}  // namespace testkit
