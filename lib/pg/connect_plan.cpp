#include "pg/connect_plan.hpp"

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <utility>

#include "pg/connection_string.hpp"

namespace pg {
namespace {

struct Keepalive {
  std::string_view keyword;
  std::string_view value;
};
// Together: a silent peer noticed after kSilentHostSeconds, idle or not.
constexpr Keepalive kKeepalives[] = {
    {"keepalives_idle", "5"},
    {"keepalives_interval", "2"},
    {"keepalives_count", "2"},
    {"tcp_user_timeout", "9000"},
};
static_assert(5 + 2 * 2 == kSilentHostSeconds);

// A value in the connection string's keyword = 'value' form.
std::string quoted(std::string_view value) {
  std::string out = "'";
  for (const char c : value) {
    if (c == '\\' || c == '\'') {
      out += '\\';
    }
    out += c;
  }
  return out + "'";
}

void append(std::string& out, std::string_view keyword, std::string_view value) {
  if (!out.empty()) {
    out += ' ';
  }
  out.append(keyword).append("=").append(quoted(value));
}

bool sets(const ConnectionOptions& options, std::string_view keyword) {
  for (const auto& [k, v] : options) {
    if (k == keyword) {
      return true;
    }
  }
  return false;
}

// The string's value for `keyword`, else the environment's `variable`.
std::optional<std::string> effective(const ConnectionOptions& options, std::string_view keyword,
                                     const char* variable) {
  for (const auto& [k, v] : options) {
    if (k == keyword) {
      return v;
    }
  }
  if (const char* value = std::getenv(variable)) {
    return std::string(value);
  }
  return std::nullopt;
}

// A comma-separated list as libpq splits it; an absent one is empty.
std::vector<std::string> split(const std::optional<std::string>& list) {
  std::vector<std::string> items;
  if (!list) {
    return items;
  }
  size_t start = 0;
  for (;;) {
    const size_t comma = list->find(',', start);
    items.push_back(list->substr(start, comma - start));
    if (comma == std::string::npos) {
      return items;
    }
    start = comma + 1;
  }
}

// The host, hostaddr and port lists, by host; empty when the string names
// at most one host or its lists do not fit together.
struct Hosts {
  std::vector<std::string> host, hostaddr, port;
  size_t count = 0;
};

// A service file's values come after the string's and before the
// environment's: a string that names a service is left for libpq to read.
bool usesService(const ConnectionOptions& options) {
  return sets(options, "service") || std::getenv("PGSERVICE") != nullptr;
}

Hosts hostsOf(const ConnectionOptions& options) {
  const bool named = sets(options, "host") || sets(options, "hostaddr") || sets(options, "port");
  if (!named && usesService(options)) {
    return {};  // the service file's hosts win over the environment's: libpq's to walk
  }
  Hosts h{split(effective(options, "host", "PGHOST")),
          split(effective(options, "hostaddr", "PGHOSTADDR")),
          split(effective(options, "port", "PGPORT"))};
  const size_t count = std::max(h.host.size(), h.hostaddr.size());
  const bool fits = (h.host.empty() || h.hostaddr.empty() || h.host.size() == h.hostaddr.size()) &&
                    (h.port.size() <= 1 || h.port.size() == count);
  h.count = fits && count > 1 ? count : 0;
  return h;
}

bool isHostKeyword(std::string_view keyword) {
  return keyword == "host" || keyword == "hostaddr" || keyword == "port";
}

}  // namespace

std::string WithKeepalives(std::string_view dsn) {
  auto parsed = ParseConnectionString(dsn);
  if (!parsed || usesService(*parsed)) {
    return std::string(dsn);
  }
  std::string out;
  for (const auto& [keyword, value] : *parsed) {
    append(out, keyword, value);
  }
  for (const auto& k : kKeepalives) {
    if (!sets(*parsed, k.keyword)) {
      append(out, k.keyword, k.value);
    }
  }
  return out;
}

std::vector<ConnectAttempt> ConnectAttempts(std::string_view dsn) {
  auto parsed = ParseConnectionString(dsn);
  if (!parsed) {
    return {{std::string(dsn), {}}};
  }
  const Hosts hosts = hostsOf(*parsed);
  if (hosts.count == 0) {
    return {{std::string(dsn), {}}};
  }
  const auto attrs = effective(*parsed, "target_session_attrs", "PGTARGETSESSIONATTRS");
  std::vector<std::string_view> rounds{attrs ? std::string_view(*attrs) : "any"};
  if (rounds.front() == "prefer-standby") {
    rounds = {"standby", "any"};
  }
  std::string common;
  for (const auto& [keyword, value] : *parsed) {
    if (!isHostKeyword(keyword) && keyword != "target_session_attrs") {
      append(common, keyword, value);
    }
  }
  std::vector<ConnectAttempt> attempts;
  for (const std::string_view round : rounds) {
    for (size_t i = 0; i < hosts.count; ++i) {
      std::string attempt = common;
      const std::string host = hosts.host.empty() ? "" : hosts.host[i];
      const std::string hostaddr = hosts.hostaddr.empty() ? "" : hosts.hostaddr[i];
      const std::string port = hosts.port.empty()       ? ""
                               : hosts.port.size() == 1 ? hosts.port[0]
                                                        : hosts.port[i];
      // An empty item stays: it means libpq's default, not the environment's.
      if (!hosts.host.empty()) {
        append(attempt, "host", host);
      }
      if (!hosts.hostaddr.empty()) {
        append(attempt, "hostaddr", hostaddr);
      }
      if (!hosts.port.empty()) {
        append(attempt, "port", port);
      }
      append(attempt, "target_session_attrs", round);
      std::string shown = host;
      shown += ' ';
      shown += hostaddr;
      shown += ':';
      shown += port;
      attempts.push_back({std::move(attempt), std::move(shown)});
    }
  }
  return attempts;
}

std::vector<ConnectAttempt> SilentHosts::Order(std::vector<ConnectAttempt> attempts) const {
  const auto now = std::chrono::steady_clock::now();
  const std::lock_guard lock(mutex_);
  if (noted_.empty()) {
    return attempts;
  }
  std::stable_partition(attempts.begin(), attempts.end(), [&](const ConnectAttempt& a) {
    const auto it = noted_.find(a.host);
    return a.host.empty() || it == noted_.end() || now - it->second >= kMemory;
  });
  return attempts;
}

void SilentHosts::NoteSilent(const std::string& host) {
  if (host.empty()) {
    return;  // the only host: nothing to try before it
  }
  const std::lock_guard lock(mutex_);
  noted_[host] = std::chrono::steady_clock::now();
}

void SilentHosts::NoteAnswered(const std::string& host) {
  const std::lock_guard lock(mutex_);
  noted_.erase(host);
}

}  // namespace pg
