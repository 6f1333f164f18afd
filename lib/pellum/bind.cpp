#include "pellum/bind.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "base/fd.hpp"
#include "base/numbers.hpp"

namespace pellum {
namespace {

std::optional<int64_t> number(const EnvLookup& env, const char* name) {
  const auto value = env(name);
  return value ? base::ParseInt64(*value) : std::nullopt;
}

// A decimal int as a parse of the text after "fd@" / "einhorn@" reads it;
// the reason on failure.
base::Result<int> parseIndex(std::string_view text) {
  if (base::ParseInt64(text)) {
    const int64_t n = *base::ParseInt64(text);
    if (n >= INT_MIN && n <= INT_MAX) {
      return static_cast<int>(n);
    }
  } else if (base::SaturatingParseInt64(text) == 0) {
    return base::Error{"parsing \"" + std::string(text) + "\": invalid syntax"};
  }
  return base::Error{"parsing \"" + std::string(text) + "\": value out of range"};
}

}  // namespace

base::Result<BindEnvironment> ReadBindEnvironment(const EnvLookup& env, pid_t pid, pid_t ppid) {
  BindEnvironment out;
  out.pellumBind = env("PELLUM_BIND").value_or("");
  out.port = env("PORT").value_or("");
  if (number(env, "LISTEN_PID") == pid) {
    out.activatedFds = static_cast<int>(std::max<int64_t>(
        0, std::min<int64_t>(number(env, "LISTEN_FDS").value_or(0), INT_MAX - 3)));
  }
  if (number(env, "EINHORN_MASTER_PID") == ppid) {
    out.einhorn = true;
    out.einhornSockPath = env("EINHORN_SOCK_PATH").value_or("");
    const int64_t count = std::max<int64_t>(0, number(env, "EINHORN_FD_COUNT").value_or(0));
    for (int64_t i = 0; i < count; ++i) {
      const std::string name = "EINHORN_FD_" + std::to_string(i);
      const auto fd = number(env, name.c_str());
      if (!fd || *fd < 0 || *fd > INT_MAX) {
        return base::Error{"bind: einhorn environment initialization error"};
      }
      out.einhornFds.push_back(static_cast<int>(*fd));
    }
  }
  return out;
}

void MarkInheritedCloseOnExec(const BindEnvironment& env) {
  for (int i = 0; i < env.activatedFds; ++i) {
    ::fcntl(3 + i, F_SETFD, FD_CLOEXEC);
  }
  for (const int fd : env.einhornFds) {
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
}

std::string DefaultBind(const BindEnvironment& env) {
  if (!env.pellumBind.empty()) {
    return env.pellumBind;
  }
  if (env.einhorn && !env.einhornFds.empty()) {
    return "einhorn@0";
  }
  if (env.activatedFds > 0) {
    return "fd@3";
  }
  if (!env.port.empty()) {
    return ":" + env.port;
  }
  return ":8000";
}

base::Result<http::Listener> OpenListener(std::string_view address, const BindEnvironment& env) {
  const std::string text(address);
  if (address.find(':') != std::string_view::npos) {
    return http::ListenTcp(address);
  }
  if (!address.empty() && (address[0] == '.' || address[0] == '/')) {
    return http::ListenUnix(text);
  }
  if (address.starts_with("fd@")) {
    auto fd = parseIndex(address.substr(3));
    if (!fd) {
      return base::Error{"error while parsing fd " + text + ": " + fd.error().message};
    }
    return http::ListenFd(*fd);
  }
  if (address.starts_with("einhorn@")) {
    auto index = parseIndex(address.substr(8));
    if (!index) {
      return base::Error{"error while parsing einhorn " + text + ": " + index.error().message};
    }
    const std::string n = std::to_string(*index);
    if (!env.einhorn || env.einhornFds.empty()) {
      return base::Error{"bind: could not bind einhorn@" + n + ": not running under einhorn"};
    }
    if (*index < 0 || static_cast<size_t>(*index) >= env.einhornFds.size()) {
      return base::Error{"bind: einhorn@" + n + " not found (einhorn only passed " +
                         std::to_string(env.einhornFds.size()) + " fds)"};
    }
    return http::ListenFd(env.einhornFds[static_cast<size_t>(*index)]);
  }
  return base::Error{"error while parsing bind arg " + text};
}

bool WantsEinhornAck(const BindEnvironment& env) {
  return env.einhorn && !env.einhornFds.empty();
}

std::string EinhornAckLine(pid_t pid) {
  return "{\"command\": \"worker:ack\", \"pid\": " + std::to_string(pid) + "}\n";
}

base::Status AckEinhorn(const BindEnvironment& env, pid_t pid) {
  const std::string& path = env.einhornSockPath;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof addr.sun_path) {
    return base::Error{"dial unix " + path + ": invalid socket path"};
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  const base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) {
    return base::Error{"socket: " + std::string(std::strerror(errno))};
  }
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return base::Error{"dial unix " + path + ": " + std::strerror(errno)};
  }
  const std::string line = EinhornAckLine(pid);
  size_t sent = 0;
  while (sent < line.size()) {
    const ssize_t n = ::send(fd.get(), line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return base::Error{"write unix " + path + ": " + std::strerror(errno)};
    }
    sent += static_cast<size_t>(n);
  }
  return {};
}

}  // namespace pellum
