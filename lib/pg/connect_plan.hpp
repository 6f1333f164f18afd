#pragma once
// How this library connects with a connection string: every host of a
// multi-host string tried on its own, so that each gets its own
// connect_timeout also where the loop, not libpq, keeps the time; and TCP
// keepalives with a user timeout on every connection, so that one to a
// host that went silent is dropped within seconds instead of at the
// kernel's retransmission limit (about a quarter of an hour).
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace pg {

// Seconds of silence, and of unacknowledged data, after which a connection
// to a host that stopped answering is dropped: the keepalives this library
// adds (5 s idle, then 2 probes 2 s apart) and tcp_user_timeout (9 s) both
// end there.
inline constexpr int kSilentHostSeconds = 9;

// `dsn` with keepalives_idle, keepalives_interval, keepalives_count and
// tcp_user_timeout added, each only where the string does not set it (the
// string's own values keep the last word; keepalives=0 turns them off).
// libpq ignores them on Unix-domain sockets. A string that names a service
// (or runs under PGSERVICE) comes back unchanged, since values added here
// would override the service file's; so does one libpq rejects, for the
// connection to report its error.
std::string WithKeepalives(std::string_view dsn);

// One host's connect: its connection string, and the host it names
// ("host hostaddr:port", for SilentHosts; empty for a string tried as given).
struct ConnectAttempt {
  std::string dsn;
  std::string host;
};

// The connection strings of one connect, in the order they are tried, each
// a whole connect of its own. A string that names one host (or none: the
// environment's PGHOST, PGHOSTADDR and PGPORT stand for the string's) is
// one attempt, as given. Otherwise one attempt per host: its host, its
// hostaddr and its port of the lists (a single port serves every host),
// every other option as the string gives it, target_session_attrs included,
// so libpq checks each host as it would in its own walk through the list.
// prefer-standby is that walk's two rounds: every host as a standby, then
// every host as any. Lists whose lengths libpq would refuse, or a string it
// rejects, are one attempt, for libpq to report the error.
std::vector<ConnectAttempt> ConnectAttempts(std::string_view dsn);

// The hosts whose connect recently ran out of its connect_timeout: tried
// after the others, so that while a host is silent a new connection does
// not spend a time-out on it before it reaches one that answers (a host
// that refuses costs nothing and is not noted). A host is forgotten once a
// connection to it is made, or kMemory after it was last noted. One per
// owner, shared by its pool and its loops; safe for concurrent use.
class SilentHosts {
 public:
  static constexpr std::chrono::seconds kMemory{60};

  // `attempts` with the silent hosts' moved last, each part in its order.
  std::vector<ConnectAttempt> Order(std::vector<ConnectAttempt> attempts) const;
  void NoteSilent(const std::string& host);
  void NoteAnswered(const std::string& host);

 private:
  mutable std::mutex mutex_;  // guards noted_
  std::map<std::string, std::chrono::steady_clock::time_point> noted_;
};

}  // namespace pg
