// Splits arbitrary connection strings into one attempt per host and adds
// keepalives to them. Every attempt of a string libpq reads must be one it
// reads too, with every option of the input except the host lists and
// target_session_attrs exactly as they were; a string libpq rejects must
// come back as the one attempt it is. WithKeepalives must keep every option
// of the input and add only its own keywords.
#include <cstdint>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include "pg/connect_plan.hpp"
#include "pg/connection_string.hpp"

namespace {

using Options = std::map<std::string, std::string>;

Options optionsOf(const pg::ConnectionOptions& parsed) {
  return {parsed.begin(), parsed.end()};
}

Options without(Options options, const std::set<std::string>& keywords) {
  for (const auto& k : keywords) {
    options.erase(k);
  }
  return options;
}

const std::set<std::string> kPerHost = {"host", "hostaddr", "port", "target_session_attrs"};
const std::set<std::string> kOurs = {"keepalives_idle", "keepalives_interval", "keepalives_count",
                                     "tcp_user_timeout"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (text.find('\0') != std::string_view::npos) {
    return 0;  // an environment variable cannot hold a NUL
  }
  const auto in = pg::ParseConnectionString(text);
  const auto attempts = pg::ConnectAttempts(text);
  if (attempts.empty()) {
    std::abort();
  }
  const std::string kept = pg::WithKeepalives(text);
  if (!in) {
    if (attempts.size() != 1 || attempts[0].dsn != text || kept != text) {
      std::abort();
    }
    return 0;
  }
  const Options given = optionsOf(*in);
  for (const auto& attempt : attempts) {
    const auto back = pg::ParseConnectionString(attempt.dsn);
    if (!back || without(optionsOf(*back), kPerHost) != without(given, kPerHost)) {
      std::abort();
    }
  }
  const auto withOurs = pg::ParseConnectionString(kept);
  if (!withOurs) {
    std::abort();
  }
  Options got = optionsOf(*withOurs);
  for (const auto& [k, v] : given) {
    if (got[k] != v) {
      std::abort();  // an option of the input changed
    }
  }
  if (without(got, kOurs) != without(given, kOurs)) {
    std::abort();  // something besides our keywords added
  }
  return 0;
}
