#include "pg/connection_string.hpp"

#include <libpq-fe.h>

#include <cstdlib>
#include <memory>

#include "pg/messages.hpp"

namespace pg {
namespace {

struct ConninfoFree {
  void operator()(PQconninfoOption* options) const { PQconninfoFree(options); }
};
struct PqFree {
  void operator()(char* text) const { PQfreemem(text); }
};

constexpr std::string_view kSessionOptions = "-c enable_seqscan=off";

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

}  // namespace

std::string WithSessionSettings(std::string_view dsn) {
  auto parsed = ParseConnectionString(dsn);
  if (!parsed) {
    return std::string(dsn);
  }
  const char* fromEnvironment = std::getenv("PGOPTIONS");
  std::string options(kSessionOptions);
  std::string out;
  bool hadOptions = false;
  for (const auto& [keyword, value] : *parsed) {
    if (keyword == "options") {
      hadOptions = true;
      options.append(" ").append(value);
      continue;
    }
    out.append(keyword).append("=").append(quoted(value)).append(" ");
  }
  if (!hadOptions && fromEnvironment != nullptr) {
    options.append(" ").append(fromEnvironment);
  }
  return out + "options=" + quoted(options);
}

base::Result<ConnectionOptions> ParseConnectionString(std::string_view dsn) {
  const std::string text(dsn);
  char* rawError = nullptr;
  const std::unique_ptr<PQconninfoOption, ConninfoFree> options(
      PQconninfoParse(text.c_str(), &rawError));
  const std::unique_ptr<char, PqFree> error(rawError);
  if (!options) {
    return base::Error{error ? std::string(error.get()) : std::string(message::kNoMemory)};
  }
  ConnectionOptions set;
  for (const PQconninfoOption* option = options.get(); option->keyword != nullptr; ++option) {
    if (option->val != nullptr) {
      set.emplace_back(option->keyword, option->val);
    }
  }
  return set;
}

}  // namespace pg
