#pragma once
// A TCP forwarder on 127.0.0.1 that stands between the store and PostgreSQL,
// so that tests can make the database unreachable, cut live connections as a
// server restart does, slow every exchange down, and count connections.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

class TcpProxy {
 public:
  explicit TcpProxy(int targetPort) : targetPort_(targetPort) {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr = loopback(0);
    if (listen_ < 0 || ::bind(listen_, asSockaddr(addr), sizeof addr) != 0 ||
        ::listen(listen_, 64) != 0) {
      throw std::runtime_error("proxy: cannot listen");
    }
    socklen_t len = sizeof addr;
    ::getsockname(listen_, asSockaddr(addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }

  ~TcpProxy() {
    stopping_ = true;
    ::shutdown(listen_, SHUT_RDWR);
    acceptor_.join();
    ::close(listen_);
    DropAll();
    for (auto& t : pumps_) {
      t.join();
    }
  }

  TcpProxy(const TcpProxy&) = delete;
  TcpProxy& operator=(const TcpProxy&) = delete;

  int port() const { return port_; }

  // Off: every new connection is closed as soon as it is accepted.
  void SetForwarding(bool on) { forwarding_ = on; }
  // Each forwarded chunk waits this long first.
  void SetDelay(std::chrono::milliseconds delay) { delayMs_ = static_cast<int>(delay.count()); }

  // Cuts every live connection, as a database restart does.
  void DropAll() {
    const std::lock_guard lock(mutex_);
    for (int fd : live_) {
      ::shutdown(fd, SHUT_RDWR);
    }
  }

  // Waits until no connection is forwarded any more (each cut one closed on
  // both sides); false on timeout.
  bool WaitUntilNoneLive(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      {
        const std::lock_guard lock(mutex_);
        if (live_.empty()) {
          return true;
        }
      }
      if (std::chrono::steady_clock::now() >= until) {
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

  size_t forwarded() const { return forwarded_; }  // connections passed on so far
  size_t peak() const { return peak_; }            // most connections forwarded at once

 private:
  static sockaddr_in loopback(int port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
  }
  static sockaddr* asSockaddr(sockaddr_in& addr) { return reinterpret_cast<sockaddr*>(&addr); }

  void acceptLoop() {
    for (;;) {
      const int client = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) {
        if (stopping_) {
          return;
        }
        continue;
      }
      if (!forwarding_ || stopping_) {
        ::close(client);
        continue;
      }
      const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in addr = loopback(targetPort_);
      if (server < 0 || ::connect(server, asSockaddr(addr), sizeof addr) != 0) {
        ::close(client);
        if (server >= 0) {
          ::close(server);
        }
        continue;
      }
      {
        const std::lock_guard lock(mutex_);
        live_.insert(client);
        live_.insert(server);
        ++forwarded_;
        ++active_;
        peak_ = std::max(peak_.load(), active_);
      }
      pumps_.emplace_back([this, client, server] { pump(client, server); });
    }
  }

  void pump(int a, int b) {
    char buffer[65536];
    pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    bool open = true;
    while (open && ::poll(fds, 2, -1) > 0) {
      for (int i = 0; i < 2 && open; ++i) {
        if (fds[i].revents == 0) {
          continue;
        }
        const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
        if (n <= 0) {
          open = false;
          break;
        }
        if (delayMs_ > 0) {
          std::this_thread::sleep_for(std::chrono::milliseconds(delayMs_.load()));
        }
        for (ssize_t sent = 0; sent < n;) {
          const ssize_t w =
              ::send(fds[1 - i].fd, buffer + sent, static_cast<size_t>(n - sent), MSG_NOSIGNAL);
          if (w <= 0) {
            open = false;
            break;
          }
          sent += w;
        }
      }
    }
    const std::lock_guard lock(mutex_);
    live_.erase(a);
    live_.erase(b);
    ::close(a);
    ::close(b);
    --active_;
  }

  const int targetPort_;
  int listen_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> forwarding_{true};
  std::atomic<int> delayMs_{0};
  std::thread acceptor_;
  std::vector<std::thread> pumps_;  // touched by the acceptor thread, then by the destructor

  std::mutex mutex_;  // guards live_ and active_
  std::set<int> live_;
  size_t active_ = 0;
  std::atomic<size_t> forwarded_{0};
  std::atomic<size_t> peak_{0};
};
