// Bodies are received, and answers sent, by the event loops without a
// thread waiting for any client: a handler runs only once its whole
// request is in, and slow clients cost no threads.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <future>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "http/server.hpp"
#include "testkit.hpp"

using namespace std::chrono_literals;
using testkit::Client;

namespace {

// A number of /proc/self/status ("Threads:", "FDSize:").
long statusNumber(std::string_view field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(field)) {
      return std::stol(line.substr(field.size()));
    }
  }
  return -1;
}

int threadCount() {
  return static_cast<int>(statusNumber("Threads:"));
}

// A client that asks for `target` and reads nothing until told to. Its
// small receive buffer and segment, set before it connects, keep what the
// kernels buffer of the answer near a hundred kilobytes, so that most of a
// large answer stays with the server.
class NonReader {
 public:
  NonReader(int port, const std::string& target) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    const int small = 4096;
    const int segment = 1460;
    ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    ::setsockopt(fd_.get(), IPPROTO_TCP, TCP_MAXSEG, &segment, sizeof segment);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    const std::string request = "GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n";
    connected_ = connected_ && ::send(fd_.get(), request.data(), request.size(), MSG_NOSIGNAL) ==
                                   static_cast<ssize_t>(request.size());
  }
  bool connected() const { return connected_; }

  // Reads `bytes` of the answer, or until the server closes or 10 s pass;
  // what it read, and whether the server closed the connection.
  struct Read {
    size_t bytes = 0;
    bool closed = false;
  };
  Read Take(size_t bytes) {
    Read read;
    std::vector<char> buffer(size_t{64} * 1024);
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (read.bytes < bytes && std::chrono::steady_clock::now() < until) {
      pollfd p{fd_.get(), POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) {
        continue;
      }
      const ssize_t n = ::recv(fd_.get(), buffer.data(),
                               std::min(buffer.size(), bytes - read.bytes), MSG_DONTWAIT);
      if (n <= 0) {
        read.closed = n == 0 || errno != EAGAIN;
        if (read.closed) {
          break;
        }
        continue;
      }
      read.bytes += static_cast<size_t>(n);
    }
    return read;
  }

 private:
  base::UniqueFd fd_;
  bool connected_ = false;
};

bool eventually(const std::function<bool()>& holds) {
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (!holds()) {
    if (std::chrono::steady_clock::now() > until) {
      return false;
    }
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

constexpr size_t kBigAnswer = size_t{4} << 20;

// A server whose handler counts its runs and echoes the body it reads, or
// says why the read failed; /file sends `file` after a short text.
class SlowClientsTest : public ::testing::Test {
 protected:
  void Start(http::ServerOptions options, std::string file = {}) {
    auto listener = http::ListenTcp("127.0.0.1:0");
    ASSERT_TRUE(listener.ok()) << listener.error().message;
    port_ = listener->Port();
    file_ = std::move(file);
    server_ = std::make_unique<http::Server>(
        [this](http::Request& req, http::ResponseWriter& w) {
          ++runs_;
          if (req.Path() == "/big") {
            w.Write(std::string(kBigAnswer, 'b'));
            return;
          }
          if (req.Path() == "/file") {
            w.SendFile(base::UniqueFd(::open(file_.c_str(), O_RDONLY | O_CLOEXEC)), 0, fileSize_);
            return;
          }
          auto body = base::ReadAll(req.Body(), size_t{1} << 30);
          if (body) {
            w.Write(*body);
          } else {
            w.Write(body.error().code == base::ErrorCode::kTooLarge ? "too large" : "failed");
          }
        },
        std::move(options));
    served_ = std::async(std::launch::async, [this, l = std::move(*listener)]() mutable {
      return server_->Serve(std::move(l));
    });
  }
  void TearDown() override {
    if (server_) {
      server_->Close();
      EXPECT_EQ(served_.wait_for(10s), std::future_status::ready);
    }
  }

  int port_ = 0;
  std::string file_;
  uint64_t fileSize_ = 0;
  std::atomic<int> runs_{0};
  std::unique_ptr<http::Server> server_;
  std::future<base::Status> served_;
};

TEST_F(SlowClientsTest, ABodyThatStallsOrBreaksOffNeverReachesTheHandler) {
  http::ServerOptions options;
  options.bodyTimeout = 300ms;
  Start(options);
  const struct {
    const char* what;
    std::string sent;
    bool endsEarly;  // the client closes its side after sending
    int status;
  } cases[] = {
      {"declared body stalls", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc", false,
       408},
      {"chunked body stalls",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nab", false, 408},
      {"declared body ends early", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc",
       true, 400},
      {"chunked body ends early",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n", true, 400},
      {"malformed chunk", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
       false, 400},
  };
  for (const auto& c : cases) {
    Client client(port_);
    client.Send(c.sent);
    if (c.endsEarly) {
      client.ShutdownWrite();
    }
    auto r = client.Read(false, 5s);
    ASSERT_TRUE(r) << c.what;
    EXPECT_EQ(r->status, c.status) << c.what;
    EXPECT_TRUE(r->closed) << c.what;
  }
  EXPECT_EQ(runs_.load(), 0);
}

TEST_F(SlowClientsTest, BodiesArriveWholeInMemoryOrOnDiskAndThoseBeyondTheBoundAreCut) {
  http::ServerOptions options;
  options.bodyMemoryBytes = 1024;  // larger bodies go to a temporary file
  options.maxBodyBytes = 200'000;
  Start(options);
  std::string large(150'000, '\0');
  for (size_t i = 0; i < large.size(); ++i) {
    large[i] = static_cast<char>('a' + i % 26);
  }
  Client c(port_);
  // Sent in pieces, with the handler answering only once all is in.
  c.Send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(large.size()) +
         "\r\n\r\n" + large.substr(0, 1000));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(runs_.load(), 0);
  c.Send(large.substr(1000));
  auto declared = c.Read();
  ASSERT_TRUE(declared);
  EXPECT_EQ(declared->body, large);
  c.Send("POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n");
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(runs_.load(), 1);
  c.Send("6\r\n world\r\n0\r\n\r\n");
  auto chunked = c.Read();
  ASSERT_TRUE(chunked);
  EXPECT_EQ(chunked->body, "hello world");
  EXPECT_FALSE(chunked->closed);

  // Past the bound: not waited for when declared, cut when chunked; the
  // handler finds it too large, and the connection closes.
  Client over(port_);
  over.Send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 200001\r\nExpect: 100-continue\r\n\r\n");
  auto refused = over.Read();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 200);  // no interim 100: the body is not wanted
  EXPECT_EQ(refused->body, "too large");
  EXPECT_TRUE(refused->closed);
  Client overChunked(port_);
  overChunked.Send("POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n30d41\r\n" +
                   std::string(200'001, 'x') + "\r\n0\r\n\r\n");
  auto cut = overChunked.Read();
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->body, "too large");
  EXPECT_TRUE(cut->closed);
}

TEST_F(SlowClientsTest, ContinueIsSentWhenTheCoreStartsToRead) {
  Start({});
  Client c(port_);
  c.Send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n");
  auto interim = c.Read();
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->status, 100);
  EXPECT_EQ(runs_.load(), 0);
  c.Send("wxyz");
  EXPECT_EQ(c.Read()->body, "wxyz");
}

// A few hundred clients that trickle bodies or take nothing of a large
// file hold no thread: the count stays at rest, and others are served.
TEST_F(SlowClientsTest, SlowClientsCostNoThreads) {
  testkit::TempDir dir;
  const std::string path = dir.path() + "/big.bin";
  fileSize_ = 8 << 20;
  {
    std::ofstream out(path, std::ios::binary);
    const std::string block(1 << 20, 'f');
    for (int i = 0; i < 8; ++i) {
      out << block;
    }
  }
  http::ServerOptions options;
  options.eventLoops = 2;
  // A loop grows only when its handlers block, never for its clients; a
  // handler thread merely preempted on a busy machine must not count here.
  options.growAfter = 10s;
  Start(options, path);
  ASSERT_EQ(testkit::Fetch(port_, "GET", "/warm").status, 200);
  const int resting = threadCount();

  constexpr int kTrickling = 200;
  constexpr int kNonReading = 40;
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < kTrickling; ++i) {
    clients.push_back(std::make_unique<Client>(port_));
    clients.back()->Send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\nx");
  }
  for (int i = 0; i < kNonReading; ++i) {
    clients.push_back(std::make_unique<Client>(port_));
    clients.back()->Send("GET /file HTTP/1.1\r\nHost: x\r\n\r\n");
  }
  for (int round = 0; round < 3; ++round) {
    std::this_thread::sleep_for(100ms);
    for (int i = 0; i < kTrickling; ++i) {
      clients[static_cast<size_t>(i)]->Send("y");
    }
    const auto r = testkit::Fetch(port_, "POST", "/normal", "body");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "body");
  }
  // Every slow client is accepted (and the normal requests' connections,
  // counted out a little after their answers, are gone) before the threads
  // are counted: on a slow machine some could still be in the listener's
  // queue, costing nothing yet.
  const auto held = static_cast<size_t>(kTrickling) + kNonReading;
  for (int i = 0; i < 500 && server_->OpenConnections() != held; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(server_->OpenConnections(), held);
  // Two threads of slack for ones the runtime may start on its own (a
  // sanitizer's); a thread per slow client would be hundreds.
  EXPECT_LE(threadCount(), resting + 2);
  // The readers were served as far as their sockets took; no body ended.
  EXPECT_EQ(runs_.load(), 1 + 3 + kNonReading);
}

// The descriptor table is grown for the connection bound before the first
// connection: grown while clients arrive, each growth would stall every
// handler that opens a file until all processors have passed a quiescent
// point, and the loops would grow for handlers that merely opened a file.
TEST_F(SlowClientsTest, TheDescriptorTableIsSizedBeforeConnectionsArrive) {
  http::ServerOptions options;
  options.maxConnections = 4000;
  Start(options);
  ASSERT_EQ(testkit::Fetch(port_, "GET", "/warm").status, 200);
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  const auto wanted = std::min<long>(2 * 4000 + 256, static_cast<long>(limit.rlim_cur));
  EXPECT_GE(statusNumber("FDSize:"), wanted);
}

// Answers held for readers that take nothing stay within the bound: when
// one more would pass it, the reader that has taken nothing for longest is
// dropped, one that took some of its answer since is spared, the others
// are still served whole, and so are normal requests.
TEST_F(SlowClientsTest, AnswersWaitingForReadersStayWithinTheBoundTheSlowestDropped) {
  const struct {
    const char* what;
    bool firstReadsSome;  // the first reader takes part of its answer before the third asks
    size_t dropped;       // which of the three readers is dropped
  } cases[] = {
      {"no reader takes any", false, 0},
      {"the first takes some", true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    http::ServerOptions options;
    options.maxUnsentBytes = 2 * kBigAnswer + kBigAnswer / 2;  // two answers fit, three do not
    Start(options);
    std::vector<std::unique_ptr<NonReader>> readers;
    for (size_t i = 0; i < 2; ++i) {
      readers.push_back(std::make_unique<NonReader>(port_, "/big"));
      ASSERT_TRUE(readers.back()->connected());
      ASSERT_TRUE(eventually([&] { return server_->UnsentBytes() > (i + 1) * kBigAnswer; }));
    }
    if (c.firstReadsSome) {
      // More than the kernels buffer: the server sent some after it began waiting.
      ASSERT_EQ(readers[0]->Take(kBigAnswer / 4).bytes, kBigAnswer / 4);
    }
    readers.push_back(std::make_unique<NonReader>(port_, "/big"));
    ASSERT_TRUE(eventually([&] { return server_->DroppedReaders() == 1; }));
    EXPECT_LE(server_->UnsentBytes(), options.maxUnsentBytes);
    EXPECT_EQ(testkit::Fetch(port_, "GET", "/normal").status, 200);

    for (size_t i = 0; i < readers.size(); ++i) {
      const size_t left = kBigAnswer - (c.firstReadsSome && i == 0 ? kBigAnswer / 4 : 0);
      const auto read = readers[i]->Take(left);
      if (i == c.dropped) {
        EXPECT_TRUE(read.closed) << "reader " << i;
        EXPECT_LT(read.bytes, left) << "reader " << i;
      } else {
        EXPECT_EQ(read.bytes, left) << "reader " << i << " was not served";
      }
    }
    EXPECT_TRUE(eventually([&] { return server_->UnsentBytes() == 0; }));
    TearDown();
    server_.reset();
  }
}

}  // namespace
