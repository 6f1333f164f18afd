#pragma once
// libpq's handles and checks on them, for lib/pg's own sources: no public
// header of lib/pg includes this (libpq stays private to the library).
#include <libpq-fe.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "pg/messages.hpp"
#include "pg/statement.hpp"

namespace pg::detail {

struct ConnFinish {
  void operator()(PGconn* conn) const { PQfinish(conn); }
};
using ConnHandle = std::unique_ptr<PGconn, ConnFinish>;

// The declared parameter types as libpq takes them: pg::Type's values are
// the OIDs themselves, so the array is handed over as it is.
static_assert(std::is_same_v<std::underlying_type_t<Type>, Oid>);
inline const Oid* Oids(std::span<const Type> types) {
  return reinterpret_cast<const Oid*>(types.data());  // NOLINT: same values, same layout
}
inline int DeclaredCount(std::span<const Type> types) {
  return static_cast<int>(types.size());
}

// The connection's last message on one line, or `fallback` when it has none.
inline std::string ErrorText(PGconn* pg, std::string_view fallback) {
  std::string text = OneLine(pg != nullptr ? PQerrorMessage(pg) : "");
  return text.empty() ? std::string(fallback) : text;
}

// The connection string's connect_timeout as libpq reads it: whole
// seconds, at least 2 when set at all; 0 when unset.
inline int ConnectTimeoutSeconds(PGconn* pg) {
  std::unique_ptr<PQconninfoOption, decltype(&PQconninfoFree)> options(PQconninfo(pg),
                                                                       &PQconninfoFree);
  for (const PQconninfoOption* o = options.get(); o != nullptr && o->keyword != nullptr; ++o) {
    if (std::string_view(o->keyword) == "connect_timeout" && o->val != nullptr) {
      const int seconds = std::atoi(o->val);
      return seconds <= 0 ? 0 : std::max(seconds, 2);
    }
  }
  return 0;
}

// An idle connection is checked before reuse: a server that went away (a
// restart, an administrator's terminate, an idle timeout) has closed the
// socket or sent a last error, so it is readable although no query runs. A
// healthy idle socket is not; a notice that came meanwhile is read and
// dropped. False when the connection is no longer usable.
bool StillUsable(PGconn* pg);

}  // namespace pg::detail
