#include "http/listener.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace http {
namespace {

constexpr int kBacklog = 4096;

std::string errnoText(int err) {
  return std::strerror(err);
}

base::Error opError(const std::string& op, const std::string& address, int err) {
  return base::Error{"listen " + op + " " + address + ": " + errnoText(err)};
}

struct AddrInfoDeleter {
  void operator()(addrinfo* ai) const { freeaddrinfo(ai); }
};

base::Result<Listener> listenOn(const sockaddr* addr, socklen_t len, int family,
                                const std::string& display) {
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return opError("tcp", display, errno);
  }
  Listener listener(fd, "");
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (family == AF_INET6) {
    const int zero = 0;  // dual stack, as "all interfaces" means v4 too
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  }
  if (::bind(fd, addr, len) != 0 || ::listen(fd, kBacklog) != 0) {
    return opError("tcp", display, errno);
  }
  return listener;
}

}  // namespace

Listener::Listener(int fd, std::string unixPath) : fd_(fd), unixPath_(std::move(unixPath)) {}

Listener::Listener(Listener&& other) noexcept
    : fd_(std::move(other.fd_)),
      unixPath_(std::exchange(other.unixPath_, {})),
      shared_(other.shared_) {}

Listener& Listener::operator=(Listener&& other) noexcept {
  if (this != &other) {
    Listener old(std::move(*this));  // closes what this one held, its socket file too
    fd_ = std::move(other.fd_);
    unixPath_ = std::exchange(other.unixPath_, {});
    shared_ = other.shared_;
  }
  return *this;
}

Listener::~Listener() {
  fd_.reset();
  RemovePath();
}

void Listener::RemovePath() {
  if (!unixPath_.empty()) {
    ::unlink(unixPath_.c_str());
    unixPath_.clear();
  }
}

int Listener::Release() {
  return fd_.release();
}

std::string FormatSocketAddress(const void* address, unsigned length) {
  const auto* sa = static_cast<const sockaddr*>(address);
  char host[INET6_ADDRSTRLEN] = {0};
  if (sa->sa_family == AF_INET && length >= sizeof(sockaddr_in)) {
    const auto* in = static_cast<const sockaddr_in*>(address);
    ::inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    return std::string(host) + ":" + std::to_string(ntohs(in->sin_port));
  }
  if (sa->sa_family == AF_INET6 && length >= sizeof(sockaddr_in6)) {
    const auto* in6 = static_cast<const sockaddr_in6*>(address);
    if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
      // An IPv4 client of a dual-stack listener: shown as the IPv4 address
      // it is, as people and log tools expect.
      ::inet_ntop(AF_INET, &in6->sin6_addr.s6_addr[12], host, sizeof host);
      return std::string(host) + ":" + std::to_string(ntohs(in6->sin6_port));
    }
    ::inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
    return "[" + std::string(host) + "]:" + std::to_string(ntohs(in6->sin6_port));
  }
  if (sa->sa_family == AF_UNIX) {
    const auto* un = static_cast<const sockaddr_un*>(address);
    const size_t pathLength =
        length > offsetof(sockaddr_un, sun_path) ? length - offsetof(sockaddr_un, sun_path) : 0;
    std::string path(un->sun_path, strnlen(un->sun_path, pathLength));
    return path.empty() ? "@" : path;
  }
  return "?";
}

std::string Listener::LocalAddress() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    return "?";
  }
  return FormatSocketAddress(&ss, len);
}

uint16_t Listener::Port() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    return 0;
  }
  if (ss.ss_family == AF_INET) {
    return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  }
  if (ss.ss_family == AF_INET6) {
    return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  }
  return 0;
}

base::Result<Listener> ListenTcp(std::string_view hostPort) {
  const auto colon = hostPort.rfind(':');
  if (colon == std::string_view::npos) {
    return base::Error{"listen tcp " + std::string(hostPort) + ": missing port in address"};
  }
  std::string host(hostPort.substr(0, colon));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return ListenTcp(host, std::string(hostPort.substr(colon + 1)));
}

base::Result<Listener> ListenTcp(const std::string& host, const std::string& port) {
  const std::string display =
      (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + port;
  if (host.empty()) {
    // Every interface: one dual-stack IPv6 socket, or IPv4 where IPv6 is off.
    sockaddr_in6 any6{};
    any6.sin6_family = AF_INET6;
    any6.sin6_addr = in6addr_any;
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    hints.ai_family = AF_INET;
    addrinfo* raw = nullptr;
    const int rc = ::getaddrinfo(nullptr, port.empty() ? "0" : port.c_str(), &hints, &raw);
    if (rc != 0) {
      return base::Error{"listen tcp " + display + ": " + gai_strerror(rc)};
    }
    std::unique_ptr<addrinfo, AddrInfoDeleter> info(raw);
    any6.sin6_port = reinterpret_cast<sockaddr_in*>(info->ai_addr)->sin_port;
    auto v6 = listenOn(reinterpret_cast<sockaddr*>(&any6), sizeof any6, AF_INET6, display);
    if (v6.ok() || errno != EAFNOSUPPORT) {
      return v6;
    }
    return listenOn(info->ai_addr, info->ai_addrlen, AF_INET, display);
  }
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* raw = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), port.empty() ? "0" : port.c_str(), &hints, &raw);
  if (rc != 0) {
    return base::Error{"listen tcp " + display + ": " + gai_strerror(rc)};
  }
  std::unique_ptr<addrinfo, AddrInfoDeleter> info(raw);
  return listenOn(info->ai_addr, info->ai_addrlen, info->ai_family, display);
}

base::Result<Listener> ListenUnix(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) {
    return base::Error{"listen unix " + path + ": path too long"};
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return opError("unix", path, errno);
  }
  Listener guard(fd, "");
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return opError("unix", path, errno);
  }
  // From here on the socket file is ours: remove it when the listener closes.
  Listener listener(guard.Release(), path);
  if (::listen(fd, kBacklog) != 0) {
    return opError("unix", path, errno);
  }
  return listener;
}

base::Result<Listener> ListenFd(int fd) {
  int type = 0;
  socklen_t len = sizeof type;
  if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0) {
    return base::Error{"fd " + std::to_string(fd) + ": " + errnoText(errno)};
  }
  int listening = 0;
  len = sizeof listening;
  if (type != SOCK_STREAM || ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0 ||
      listening == 0) {
    return base::Error{"fd " + std::to_string(fd) + ": not a listening stream socket"};
  }
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  Listener listener(fd, "");
  listener.MarkShared();
  return listener;
}

void RaiseOpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

}  // namespace http
