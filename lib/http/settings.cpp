// The server bounds read from the environment, the same for every program.
#include <string>
#include <utility>

#include "base/env.hpp"
#include "base/numbers.hpp"
#include "http/server.hpp"

namespace http {
namespace {

std::optional<uint64_t> parseCount(std::string_view text) {
  if (text.empty() || text.front() < '0' || text.front() > '9') {
    return std::nullopt;
  }
  const auto n = base::ParseInt64(text);
  if (!n || *n < 0) {
    return std::nullopt;
  }
  return static_cast<uint64_t>(*n);
}

base::Error badSetting(const char* name, std::string_view value, std::string_view expected) {
  return base::Error{std::string(name) + " must be " + std::string(expected) + ", not \"" +
                     std::string(value) + "\""};
}

base::Status readBytes(const char* name, size_t& out) {
  const auto text = base::GetEnv(name);
  if (!text || text->empty()) {
    return {};
  }
  const auto n = parseCount(*text);
  if (!n || *n == 0) {
    return badSetting(name, *text, "a positive whole number");
  }
  out = static_cast<size_t>(*n);
  return {};
}

base::Status readDuration(const char* name, std::chrono::milliseconds& out) {
  const auto text = base::GetEnv(name);
  if (!text || text->empty()) {
    return {};
  }
  const auto d = ParseDuration(*text);
  if (!d) {
    return badSetting(name, *text, "a duration such as 250ms, 30s or 2m (0 for none)");
  }
  out = *d;
  return {};
}

}  // namespace

std::optional<std::chrono::milliseconds> ParseDuration(std::string_view text) {
  size_t digits = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') {
    ++digits;
  }
  const auto number = parseCount(text.substr(0, digits));
  if (!number) {
    return std::nullopt;
  }
  const auto unit = text.substr(digits);
  int64_t scale = 0;
  if (unit.empty() || unit == "s") {
    scale = 1000;
  } else if (unit == "ms") {
    scale = 1;
  } else if (unit == "m") {
    scale = 60'000;
  } else {
    return std::nullopt;
  }
  constexpr uint64_t kMaxMillis = uint64_t{1} << 40;  // about 35 years
  if (*number > kMaxMillis / static_cast<uint64_t>(scale)) {
    return std::nullopt;
  }
  return std::chrono::milliseconds(static_cast<int64_t>(*number) * scale);
}

base::Status ReadLimitSettings(ServerOptions& options) {
  const std::pair<const char*, size_t*> sizes[] = {
      {"HTTP_MAX_REQUEST_LINE", &options.maxRequestLineBytes},
      {"HTTP_MAX_HEADER_BYTES", &options.maxHeaderBytes},
      {"HTTP_MAX_CONNECTIONS", &options.maxConnections},
  };
  const std::pair<const char*, std::chrono::milliseconds*> timeouts[] = {
      {"HTTP_HEAD_TIMEOUT", &options.headTimeout},
      {"HTTP_IDLE_TIMEOUT", &options.idleTimeout},
      {"HTTP_BODY_TIMEOUT", &options.bodyTimeout},
      {"HTTP_SEND_TIMEOUT", &options.sendTimeout},
  };
  for (const auto& [name, value] : sizes) {
    if (auto status = readBytes(name, *value); !status) {
      return status;
    }
  }
  for (const auto& [name, value] : timeouts) {
    if (auto status = readDuration(name, *value); !status) {
      return status;
    }
  }
  return {};
}

}  // namespace http
