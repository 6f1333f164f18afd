#include "pg/connection_string.hpp"

#include <libpq-fe.h>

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

}  // namespace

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
