#pragma once
// Choosing and opening the listening socket.
//
// Address forms, tried in this order:
//   contains ':'         TCP "host:port" (empty host: every interface)
//   begins with '.' '/'  Unix-domain stream socket created at that path
//   "fd@N"               a listening socket inherited as descriptor N
//   "einhorn@N"          the N-th socket passed by the Einhorn manager
// The default comes from the environment: PELLUM_BIND, then "einhorn@0"
// under Einhorn, "fd@3" under socket activation, ":" and PORT, ":8000".
#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "http/listener.hpp"

namespace pellum {

// What the environment says about the listening address, read at start-up.
struct BindEnvironment {
  std::string pellumBind;       // PELLUM_BIND
  std::string port;             // PORT
  int activatedFds = 0;         // LISTEN_FDS, when LISTEN_PID is this process
  bool einhorn = false;         // EINHORN_MASTER_PID is the parent process
  std::vector<int> einhornFds;  // EINHORN_FD_0 ... under Einhorn
  std::string einhornSockPath;  // EINHORN_SOCK_PATH
};

// Looks up an environment variable (nullopt when unset).
using EnvLookup = std::function<std::optional<std::string>(const char*)>;

// Reads the variables. Numbers that are not numbers count as absent, except
// an Einhorn descriptor variable, which fails with
// "bind: einhorn environment initialization error".
base::Result<BindEnvironment> ReadBindEnvironment(const EnvLookup& env, pid_t pid, pid_t ppid);

// Marks every inherited socket close-on-exec (descriptors 3 and up under
// socket activation, the passed sockets under Einhorn).
void MarkInheritedCloseOnExec(const BindEnvironment& env);

// The address used when the command line names none.
std::string DefaultBind(const BindEnvironment& env);

// Opens the listener of an address, with the errors:
//   "error while parsing fd <address>: <reason>"
//   "error while parsing einhorn <address>: <reason>"
//   "bind: could not bind einhorn@N: not running under einhorn"
//   "bind: einhorn@N not found (einhorn only passed K fds)"
//   "error while parsing bind arg <address>"
// and those of the system (a path that exists, a port in use ...).
base::Result<http::Listener> OpenListener(std::string_view address, const BindEnvironment& env);

// Whether the readiness acknowledgement is due (Einhorn passed a socket).
bool WantsEinhornAck(const BindEnvironment& env);
// The acknowledgement line: {"command": "worker:ack", "pid": N} and "\n".
std::string EinhornAckLine(pid_t pid);
// Connects to EINHORN_SOCK_PATH and writes the acknowledgement line.
base::Status AckEinhorn(const BindEnvironment& env, pid_t pid);

}  // namespace pellum
