#pragma once
// Listening sockets: TCP on host:port, a Unix-domain stream socket at a path,
// or a socket inherited as an open file descriptor.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/fd.hpp"
#include "base/result.hpp"

namespace http {

// Owns one listening socket descriptor.
class Listener {
 public:
  Listener() = default;
  Listener(int fd, std::string unixPath);
  Listener(Listener&& other) noexcept;
  Listener& operator=(Listener&& other) noexcept;
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  ~Listener();

  int fd() const { return fd_.get(); }
  // Gives up ownership of the descriptor to the caller.
  int Release();
  // The local address as the system reports it: "[::]:8000",
  // "127.0.0.1:9001", or the socket path.
  std::string LocalAddress() const;
  // The bound TCP port, 0 for other kinds of socket.
  uint16_t Port() const;
  // True for a socket inherited from another process (socket activation, a
  // socket manager): it may be shared, so only this process's descriptor of
  // it is ever closed; the socket itself stays listening for the others.
  bool Shared() const { return shared_; }
  void MarkShared() { shared_ = true; }
  // Removes the Unix socket file this listener made, now rather than when
  // it closes: new clients then find no socket, while those already
  // queued on it can still be accepted.
  void RemovePath();

 private:
  base::UniqueFd fd_;
  std::string unixPath_;  // removed again when a socket we created closes
  bool shared_ = false;
};

// TCP: "host:port"; an empty host listens on every interface.
base::Result<Listener> ListenTcp(std::string_view hostPort);
base::Result<Listener> ListenTcp(const std::string& host, const std::string& port);
// A Unix-domain stream socket created at path (an existing file is an error).
base::Result<Listener> ListenUnix(const std::string& path);
// A listening stream socket inherited as descriptor fd.
base::Result<Listener> ListenFd(int fd);

// Formats a socket address ("1.2.3.4:80", "[::1]:80", a path, "@").
std::string FormatSocketAddress(const void* sockaddr, unsigned length);

// Raises the soft limit on open files to the hard limit.
void RaiseOpenFileLimit();

}  // namespace http
