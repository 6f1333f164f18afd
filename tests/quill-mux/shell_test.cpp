// The router shell as quill-mux runs it: listening addresses, the log,
// signals and exit statuses.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <regex>

#include "http/listener.hpp"
#include "quill_mux.hpp"

namespace quilltest {
namespace {

using testkit::Fetch;

// Waits until the process has ended; its exit status.
int exitStatus(testkit::Process& p, std::chrono::milliseconds timeout = 10s) {
  auto status = p.Wait(timeout);
  EXPECT_TRUE(status.has_value()) << "still running";
  return status.value_or(-1);
}

// Whether the port refuses connections, within a moment: the listener
// closes a little after the stop message is written.
bool refusesConnections(int port) {
  for (int i = 0; i < 100; ++i) {
    if (!testkit::Client(port).connected()) {
      return true;
    }
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// A connection of its own to the test database that holds a row lock, so a
// request that writes that row blocks until Release().
class RowLock {
 public:
  explicit RowLock(int64_t id) : conn_(PQconnectdb(testkit::Dsn().c_str()), &PQfinish) {
    exec("begin");
    exec("update " + kPosts + " set content = content where id = " + std::to_string(id));
  }
  void Release() { exec("commit"); }
  // Waits until another session waits for the row.
  bool WaitForWaiter() { return testkit::WaitForSessionBlockedBy(PQbackendPID(conn_.get())); }

 private:
  void exec(const std::string& sql) {
    std::unique_ptr<PGresult, decltype(&PQclear)> r(PQexec(conn_.get(), sql.c_str()), &PQclear);
    ASSERT_EQ(PQresultStatus(r.get()), PGRES_COMMAND_OK) << PQerrorMessage(conn_.get());
  }
  std::unique_ptr<PGconn, decltype(&PQfinish)> conn_;
};

// Sends a PUT of the row from another thread; its answer comes later.
std::future<std::optional<testkit::Response>> putLater(int port, int64_t id) {
  return std::async(std::launch::async, [port, id] {
    testkit::Client c(port);
    return c.Request("PUT", "/post/" + std::to_string(id), "{\"content\": \"late\"}");
  });
}

TEST(ShellTest, SigintLetsTheRunningRequestFinishThenExitsZero) {
  Server s = Start();
  const int64_t id = Create(s.port, "slow", UniqueTag("sigint"));
  RowLock lock(id);
  auto answer = putLater(s.port, id);
  EXPECT_TRUE(s.process->WaitForOutput("Started PUT", 5s, true));
  ASSERT_TRUE(lock.WaitForWaiter());  // into the handler, waiting for the row

  s.process->Signal(SIGINT);
  EXPECT_TRUE(s.process->WaitForOutput("Pellum received signal, gracefully stopping", 5s, true));
  EXPECT_TRUE(refusesConnections(s.port));
  // A further signal 2 seconds or more after the first changes nothing.
  std::this_thread::sleep_for(2100ms);
  s.process->Signal(SIGINT);
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(s.process->Running());
  EXPECT_EQ(s.Log().find("Pellum stopped"), std::string::npos);

  lock.Release();
  auto r = answer.get();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(exitStatus(*s.process), 0);
  const std::string log = s.Log();
  EXPECT_LT(log.find("Returning 200"), log.find("Pellum stopped")) << log;
  EXPECT_EQ(Sql("select content from " + kPosts + " where id = " + std::to_string(id)),
            std::vector<std::string>{"late"});
}

TEST(ShellTest, SecondSigintWithinTwoSecondsClosesBusyConnectionsAndExits) {
  Server s = Start();
  const int64_t id = Create(s.port, "stuck", UniqueTag("double"));
  RowLock lock(id);
  auto answer = putLater(s.port, id);
  EXPECT_TRUE(s.process->WaitForOutput("Started PUT", 5s, true));
  ASSERT_TRUE(lock.WaitForWaiter());

  s.process->Signal(SIGINT);
  EXPECT_TRUE(s.process->WaitForOutput("gracefully stopping", 5s, true));
  s.process->Signal(SIGINT);
  // The handler is still blocked in the database, yet the process ends.
  EXPECT_EQ(exitStatus(*s.process, 5s), 0);
  const auto r = answer.get();
  EXPECT_FALSE(r.has_value()) << r->status << " " << r->body << "\n"
                              << s.Log();  // closed without an answer
  EXPECT_NE(s.Log().find("Pellum stopped"), std::string::npos);
  lock.Release();
}

TEST(ShellTest, SigintWhileABodyArrivesSlowly) {
  Server s = Start();
  testkit::Client c(s.port);
  const std::string author = UniqueTag("slow-body");
  const std::string body = PostJson("c", author);
  c.Send("POST /post HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body.substr(0, 5));
  // The handler runs only once the body is in: a request on another
  // connection, accepted after this one, shows that the server has it.
  EXPECT_EQ(testkit::Fetch(s.port, "GET", "/post/0").status, 404);
  std::this_thread::sleep_for(100ms);
  s.process->Signal(SIGINT);
  EXPECT_TRUE(s.process->WaitForOutput("gracefully stopping", 5s, true));
  c.Send(body.substr(5));
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_TRUE(r->closed);  // keep-alive is off once stopping
  EXPECT_EQ(exitStatus(*s.process), 0);
  EXPECT_GT(IdByAuthor(author), 0);
}

TEST(ShellTest, SigtermEndsTheProcessWithoutAMessage) {
  Server s = Start();
  s.process->Signal(SIGTERM);
  EXPECT_EQ(exitStatus(*s.process), 128 + SIGTERM);
  EXPECT_EQ(s.Log().find("Pellum received"), std::string::npos);
  EXPECT_EQ(s.Log().find("Pellum stopped"), std::string::npos);
}

TEST(ShellTest, ListeningAddressFromEnvironmentAndOption) {
  const int p1 = testkit::FreePort();
  const int p2 = testkit::FreePort();
  const int p3 = testkit::FreePort();
  const std::string s2 = "127.0.0.1:" + std::to_string(p2);
  const struct {
    std::map<std::string, std::optional<std::string>> env;
    std::vector<std::string> args;
    int port;
    std::string address;
  } cases[] = {
      {{{"PORT", std::to_string(p1)}}, {}, p1, "[::]:" + std::to_string(p1)},
      {{{"PORT", std::to_string(p1)}, {"PELLUM_BIND", s2}}, {}, p2, s2},
      {{{"PORT", std::to_string(p1)}, {"PELLUM_BIND", s2}},
       {"--bind=127.0.0.1:" + std::to_string(p3)},
       p3,
       "127.0.0.1:" + std::to_string(p3)},
  };
  for (const auto& c : cases) {
    testkit::ProcessOptions options;
    options.args = c.args.empty() ? std::vector<std::string>{"--"} : c.args;
    Server s = Start(c.env, options.args);
    EXPECT_NE(s.Log().find("Starting Pellum on " + c.address + "\n"), std::string::npos) << s.Log();
    EXPECT_EQ(Fetch(c.port, "GET", "/post/0").status, 404) << c.address;
    s.process->Signal(SIGINT);
    EXPECT_EQ(exitStatus(*s.process), 0);
  }
}

TEST(ShellTest, UnixSocketPath) {
  testkit::TempDir dir;
  const std::string path = dir.path() + "/quill.sock";
  Server s = Start({}, {"-bind", path});
  EXPECT_NE(s.Log().find("Starting Pellum on " + path + "\n"), std::string::npos) << s.Log();
  testkit::Client c(path);
  ASSERT_TRUE(c.connected());
  auto r = c.Request("GET", "/post/0");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "Cannot get post\n");
  EXPECT_TRUE(s.process->WaitForOutput("Started GET \"/post/0\" from @\n", 5s, true)) << s.Log();
  s.process->Signal(SIGINT);
  EXPECT_EQ(exitStatus(*s.process), 0);
  EXPECT_FALSE(std::filesystem::exists(path));  // removed again on the way out
}

TEST(ShellTest, BadAddressesAndCommandLines) {
  testkit::TempDir dir;
  const std::string existing = dir.path() + "/taken";
  { std::ofstream(existing) << "x"; }
  const struct {
    std::vector<std::string> args;
    std::map<std::string, std::optional<std::string>> env;
    int status;
    std::string message;
  } cases[] = {
      {{"-bind", "localhost"}, {}, 1, "error while parsing bind arg localhost\n"},
      {{"-bind=fd@x"}, {}, 1, "error while parsing fd fd@x: "},
      {{"-bind", "einhorn@0"},
       {},
       1,
       "bind: could not bind einhorn@0: not running under einhorn\n"},
      {{"-bind", existing}, {}, 1, "listen unix " + existing + ": "},
      {{}, {{"PELLUM_BIND", "nowhere"}}, 1, "error while parsing bind arg nowhere\n"},
      {{"-port", "80"}, {}, 2, "flag provided but not defined: -port\nUsage of quill-mux:\n"},
      {{"-help"}, {}, 2, "Usage of quill-mux:\n  -bind"},
      {{"-bind"}, {}, 2, "flag needs an argument: -bind\n"},
  };
  for (const auto& c : cases) {
    testkit::ProcessOptions options;
    options.args = c.args;
    options.env = c.env;
    options.env.try_emplace("QUILL_DSN", ServiceDsn());
    options.env.try_emplace("PELLUM_BIND", std::nullopt);
    testkit::Process p(testkit::Binary("quill-mux"), options);
    EXPECT_EQ(exitStatus(p), c.status) << c.message;
    EXPECT_NE(p.Stderr().find(c.message), std::string::npos) << p.Stderr();
    EXPECT_EQ(p.Stderr().find("Starting Pellum"), std::string::npos);
  }
}

TEST(ShellTest, LogLinesIdentifiersAndNoColoursWhenStdoutIsAFile) {
  Server s = Start();
  // Each request's lines are written before the next request is made, which
  // another loop may serve.
  Fetch(s.port, "GET", "/post/0?q=\"a\"");
  ASSERT_TRUE(s.process->WaitForOutput("-000001] Returning ", 5s, true)) << s.Log();
  Fetch(s.port, "OPTIONS", "/post");
  ASSERT_TRUE(s.process->WaitForOutput("-000002] Returning ", 5s, true)) << s.Log();
  s.process->Signal(SIGINT);
  EXPECT_EQ(exitStatus(*s.process), 0);
  const std::string log = s.Log();
  EXPECT_EQ(log.find('\x1b'), std::string::npos);
  const std::string stamp = R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\.\d{6} )";
  const std::regex start(
      "^" + stamp +
      R"(\[([^\]/]+)/([A-Za-z0-9]{10})-(\d{6})\] Started GET "/post/0\?q=\\"a\\"" from 127\.0\.0\.1:\d+$)");
  std::smatch m;
  std::vector<std::string> lines;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line);
  }
  ASSERT_EQ(lines.size(), 7U) << log;
  EXPECT_TRUE(std::regex_match(
      lines[0], std::regex("^" + stamp + R"(Starting Pellum on 127\.0\.0\.1:\d+$)")));
  ASSERT_TRUE(std::regex_match(lines[1], m, start)) << lines[1];
  char host[256] = {0};
  ::gethostname(host, sizeof host - 1);
  EXPECT_EQ(m[1], host);
  EXPECT_EQ(m[3], "000001");
  const std::string prefix = "[" + std::string(m[1]) + "/" + std::string(m[2]);
  EXPECT_TRUE(std::regex_match(
      lines[2], std::regex("^" + stamp + R"(\[.*-000001\] Returning 404 in [0-9.]+(ns|µs|ms|s)$)")))
      << lines[2];
  EXPECT_NE(lines[3].find(prefix + "-000002] Started OPTIONS \"/post\" from "), std::string::npos)
      << lines[3];
  EXPECT_NE(lines[4].find(prefix + "-000002] Returning 200 in "), std::string::npos) << lines[4];
  EXPECT_TRUE(std::regex_match(
      lines[5], std::regex("^" + stamp + "Pellum received signal, gracefully stopping$")));
  EXPECT_TRUE(std::regex_match(lines[6], std::regex("^" + stamp + "Pellum stopped$")));
  EXPECT_EQ(s.process->Stdout(), "");
}

// A path with escaped control characters is logged as it was received,
// quoted: one line, nothing a terminal acts on, no forged line.
TEST(ShellTest, AForgedLineInThePathStaysInItsOwnLine) {
  Server s = Start();
  Fetch(s.port, "GET", "/post/1%1b%5b31mRED%0d%0aFAKE");
  ASSERT_TRUE(s.process->WaitForOutput("-000001] Returning ", 5s, true)) << s.Log();
  const std::string log = s.Log();
  EXPECT_EQ(testkit::Occurrences(log, R"(Started GET "/post/1%1b%5b31mRED%0d%0aFAKE" from )"), 1U)
      << log;
  EXPECT_EQ(log.find('\x1b'), std::string::npos) << log;
  EXPECT_EQ(log.find("\nFAKE"), std::string::npos) << log;
}

TEST(ShellTest, ColoursWhenStdoutIsACharacterDevice) {
  const int port = testkit::FreePort();
  testkit::ProcessOptions options;
  // Standard output goes to /dev/null, a character device; standard error
  // stays the file the test reads.
  options.args = {"-c", "exec \"$0\" -bind 127.0.0.1:" + std::to_string(port) + " >/dev/null",
                  testkit::Binary("quill-mux")};
  options.env = {{"QUILL_DSN", ServiceDsn()}};
  testkit::Process p("/bin/sh", options);
  ASSERT_TRUE(p.WaitForOutput("Starting Pellum on", 10s, true));
  Fetch(port, "GET", "/post/0");
  p.Signal(SIGINT);
  EXPECT_EQ(exitStatus(p), 0);
  const std::string log = p.Stderr();
  EXPECT_NE(log.find("\x1b[35;1mGET \x1b[0m\x1b[34m\"/post/0\" \x1b[0mfrom "), std::string::npos)
      << log;
  EXPECT_NE(log.find("Returning \x1b[33;1m404\x1b[0m in \x1b[32m"), std::string::npos) << log;
}

// Runs a listening TCP socket inherited the way a socket manager passes it.
class InheritedSocket {
 public:
  InheritedSocket() {
    auto l = http::ListenTcp("127.0.0.1:0");
    EXPECT_TRUE(l.ok());
    port = l->Port();
    fd = l->Release();
    ::fcntl(fd, F_SETFD, 0);  // passed on to the child
  }
  ~InheritedSocket() { ::close(fd); }
  int fd = -1;
  int port = 0;
};

TEST(ShellTest, SocketActivationListensOnDescriptor3) {
  InheritedSocket socket;
  testkit::ProcessOptions options;
  options.args = {"-c",
                  "export LISTEN_PID=$$ LISTEN_FDS=1; exec \"$0\" 3<&" + std::to_string(socket.fd),
                  testkit::Binary("quill-mux")};
  options.env = {{"QUILL_DSN", ServiceDsn()}, {"PORT", "1"}};
  testkit::Process p("/bin/bash", options);
  ASSERT_TRUE(
      p.WaitForOutput("Starting Pellum on 127.0.0.1:" + std::to_string(socket.port), 10s, true))
      << p.Stderr();
  EXPECT_EQ(Fetch(socket.port, "GET", "/post/0").status, 404);
  p.Signal(SIGINT);
  EXPECT_EQ(exitStatus(p), 0);
}

TEST(ShellTest, EinhornSocketAcknowledgementAndSigusr2) {
  InheritedSocket socket;
  testkit::TempDir dir;
  const std::string ackPath = dir.path() + "/einhorn.sock";
  auto master = http::ListenUnix(ackPath);
  ASSERT_TRUE(master.ok());
  auto acked = std::async(std::launch::async, [fd = master->fd()] {
    const int conn = ::accept(fd, nullptr, nullptr);
    std::string line;
    char buf[256];
    for (ssize_t n; (n = ::read(conn, buf, sizeof buf)) > 0;) {
      line.append(buf, static_cast<size_t>(n));
    }
    ::close(conn);
    return line;
  });
  testkit::ProcessOptions options;
  options.env = {{"QUILL_DSN", ServiceDsn()},    {"EINHORN_MASTER_PID", std::to_string(::getpid())},
                 {"EINHORN_FD_COUNT", "1"},      {"EINHORN_FD_0", std::to_string(socket.fd)},
                 {"EINHORN_SOCK_PATH", ackPath}, {"PORT", "1"}};
  testkit::Process p(testkit::Binary("quill-mux"), options);
  ASSERT_TRUE(p.WaitForOutput("bind: ACKing to einhorn", 10s, true)) << p.Stderr();
  ASSERT_EQ(acked.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(acked.get(),
            "{\"command\": \"worker:ack\", \"pid\": " + std::to_string(p.pid()) + "}\n");
  EXPECT_NE(p.Stderr().find("Starting Pellum on 127.0.0.1:" + std::to_string(socket.port)),
            std::string::npos);
  EXPECT_EQ(Fetch(socket.port, "GET", "/post/0").status, 404);
  p.Signal(SIGUSR2);
  EXPECT_EQ(exitStatus(p), 0);
  EXPECT_NE(p.Stderr().find("Pellum received signal, gracefully stopping"), std::string::npos);
}

TEST(ShellTest, EinhornErrors) {
  const struct {
    std::map<std::string, std::optional<std::string>> env;
    std::string message;
  } cases[] = {
      {{{"EINHORN_FD_COUNT", "1"}, {"EINHORN_FD_0", "three"}},
       "bind: einhorn environment initialization error\n"},
      {{{"EINHORN_FD_COUNT", "1"}, {"EINHORN_FD_0", "0"}, {"EINHORN_SOCK_PATH", "/nonexistent/x"}},
       ""},  // fd 0 is no listening socket: a listener error
  };
  for (const auto& c : cases) {
    testkit::ProcessOptions options;
    options.env = c.env;
    options.env["QUILL_DSN"] = ServiceDsn();
    options.env["EINHORN_MASTER_PID"] = std::to_string(::getpid());
    testkit::Process p(testkit::Binary("quill-mux"), options);
    EXPECT_EQ(exitStatus(p), 1) << p.Stderr();
    EXPECT_NE(p.Stderr().find(c.message), std::string::npos) << p.Stderr();
  }
}

}  // namespace
}  // namespace quilltest
