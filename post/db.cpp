#include <algorithm>
#include <cctype>
#include <cerrno>

#include "base/text.hpp"
#include "pg/connection_string.hpp"
#include "post/pool.hpp"

namespace post {
namespace {

void addSecret(std::vector<std::string>& secrets, std::string_view secret) {
  if (!secret.empty()) {
    secrets.emplace_back(secret);
  }
}

bool startsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

bool isSpace(char c) {
  return std::isspace(static_cast<unsigned char>(c)) != 0;
}

// The value of a "password" key whose name ends at `i`, in the key=value form.
// Returns where the value ends.
size_t addKeywordSecrets(std::vector<std::string>& secrets, std::string_view dsn, size_t i) {
  while (i < dsn.size() && isSpace(dsn[i])) {
    ++i;
  }
  if (i >= dsn.size() || dsn[i] != '=') {
    return i;
  }
  ++i;
  while (i < dsn.size() && isSpace(dsn[i])) {
    ++i;
  }
  if (i < dsn.size() && dsn[i] == '\'') {
    // Quoted: up to the closing quote that no backslash escapes.
    std::string value;
    for (size_t j = i + 1; j < dsn.size() && dsn[j] != '\''; ++j) {
      if (dsn[j] == '\\' && j + 1 < dsn.size()) {
        ++j;
      }
      value.push_back(dsn[j]);
    }
    addSecret(secrets, value);
    const size_t close = std::min(dsn.find('\'', i + 1), dsn.size());
    addSecret(secrets, dsn.substr(i + 1, close - i - 1));
    return close;
  }
  // Unquoted: up to the next word that is followed by "=", or the end; and
  // word by word, since an unquoted space ends the value for the client.
  size_t end = dsn.size();
  constexpr size_t kNone = std::string_view::npos;
  size_t runStart = i;     // start of the word being read, kNone between words
  size_t lastRun = kNone;  // start of the last complete word
  for (size_t j = i; j < dsn.size(); ++j) {
    if (isSpace(dsn[j])) {
      if (runStart != kNone) {
        lastRun = runStart;
        runStart = kNone;
      }
    } else if (dsn[j] == '=') {
      const size_t key = runStart != kNone ? runStart : lastRun;
      if (key != kNone && key > i) {
        end = key;
        break;
      }
      if (runStart == kNone) {
        runStart = j;
      }
    } else if (runStart == kNone) {
      runStart = j;
    }
  }
  std::string_view value = dsn.substr(i, end - i);
  while (!value.empty() && isSpace(value.back())) {
    value.remove_suffix(1);
  }
  addSecret(secrets, value);
  size_t w = 0;
  while (w < value.size()) {
    while (w < value.size() && isSpace(value[w])) {
      ++w;
    }
    size_t e = w;
    while (e < value.size() && !isSpace(value[e])) {
      ++e;
    }
    addSecret(secrets, value.substr(w, e - w));
    w = e;
  }
  return end;
}

// Password values as they stand in a connection string, found without
// trusting it to be well-formed: a rejected string is reported with the
// client's message, which may quote a piece of it. For the key=value form
// that is the value after "password =" and, in case an unquoted space split
// it, everything up to the next "key=", word by word; for the URI form the
// password of the user part and of a "password=" query parameter.
std::vector<std::string> secretsIn(std::string_view dsn) {
  std::vector<std::string> secrets;
  if (startsWith(dsn, "postgresql://") || startsWith(dsn, "postgres://")) {
    const size_t start = dsn.find("://") + 3;
    const size_t end = std::min(dsn.find_first_of("/?", start), dsn.size());
    const std::string_view authority = dsn.substr(start, end - start);
    const size_t at = authority.rfind('@');
    if (at != std::string_view::npos) {
      const std::string_view user = authority.substr(0, at);
      const size_t colon = user.find(':');
      if (colon != std::string_view::npos) {
        addSecret(secrets, user.substr(colon + 1));
      }
    }
    for (size_t pos = dsn.find("password=", end); pos != std::string_view::npos;
         pos = dsn.find("password=", pos + 1)) {
      const size_t from = pos + 9;
      addSecret(secrets, dsn.substr(from, std::min(dsn.find('&', from), dsn.size()) - from));
    }
    return secrets;
  }
  // A "password" inside a value already taken is part of that value.
  for (size_t pos = dsn.find("password"); pos != std::string_view::npos;) {
    const size_t end = addKeywordSecrets(secrets, dsn, pos + 8);
    pos = dsn.find("password", std::max(pos + 1, end));
  }
  return secrets;
}

// Masks every occurrence of a secret in one pass over the message, so that
// a mask is never searched again; at each position the longest secret that
// matches wins (`secrets` is sorted longest first).
std::string scrub(std::string_view message, const std::vector<std::string>& secrets) {
  if (secrets.empty()) {
    return std::string(message);
  }
  std::string out;
  size_t i = 0;
  while (i < message.size()) {
    size_t matched = 0;
    for (const std::string& secret : secrets) {
      if (message.compare(i, secret.size(), secret) == 0) {
        matched = secret.size();
        break;
      }
    }
    if (matched > 0) {
      out += "*****";
      i += matched;
    } else {
      out.push_back(message[i++]);
    }
  }
  return out;
}

}  // namespace

Db::Pool::Pool(std::string dsn, std::vector<std::string> secrets, size_t maxConnections)
    : pipeline_{std::move(dsn), std::max<size_t>(maxConnections, 1), pg::NewPipelineKey()},
      // The pool and the loops learn from each other which hosts are silent.
      pool_(pipeline_.dsn, std::max<size_t>(maxConnections, 1), pipeline_.silentHosts),
      secrets_(std::move(secrets)) {}

base::Status Db::Pool::Ping() {
  if (auto pinged = pg::Ping(pool_); !pinged) {
    return base::Error{Scrub(pinged.error().message), pinged.error().code};
  }
  return {};
}

std::string Db::Pool::Scrub(std::string_view message) const {
  return scrub(message, secrets_);
}

base::Result<Lease> Db::Pool::Acquire() {
  auto lease = pool_.Acquire();
  if (!lease) {
    return base::Error{Scrub(lease.error().message), lease.error().code};
  }
  return std::move(*lease);
}

base::Result<Db> Db::Open(std::string_view dsn, size_t maxConnections) {
  const std::string text(dsn);
  auto options = pg::ParseConnectionString(text);
  std::vector<std::string> secrets = secretsIn(text);
  if (options) {
    for (const auto& [keyword, value] : *options) {
      if (keyword == "password") {
        addSecret(secrets, value);
      }
    }
  }
  // Longer secrets first, so that a short one never splits a longer one.
  std::sort(secrets.begin(), secrets.end(), [](const std::string& a, const std::string& b) {
    return a.size() != b.size() ? a.size() > b.size() : a < b;
  });
  secrets.erase(std::unique(secrets.begin(), secrets.end()), secrets.end());
  if (!options) {
    return base::Error{
        "invalid connection string: " +
        scrub(std::string(base::TrimEnd(options.error().message, base::kWhiteSpace)), secrets)};
  }
  return Db(std::make_unique<Pool>(text, std::move(secrets), maxConnections));
}

Db::Db(std::unique_ptr<Pool> pool) : pool_(std::move(pool)) {}
Db::Db(Db&&) noexcept = default;
Db& Db::operator=(Db&&) noexcept = default;
Db::~Db() = default;

size_t Db::maxConnections() const {
  return pool_->maxConnections();
}

}  // namespace post
