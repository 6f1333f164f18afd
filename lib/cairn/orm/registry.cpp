#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "cairn/orm/orm.hpp"
#include "cairn/orm/registry.hpp"

namespace cairn::orm {
namespace detail {
namespace {

struct Registry {
  // Guards drivers, aliases, models and complete. Once complete is set the
  // models are no longer changed, so ORM objects read them without the lock.
  std::mutex mutex;
  std::map<std::string, DriverType, std::less<>> drivers;
  std::map<std::string, std::unique_ptr<DataBase>, std::less<>> aliases;
  std::unordered_map<std::type_index, std::unique_ptr<ModelInfo>> models;
  bool complete = false;

  std::once_flag completion;
  DataBase* defaultDb = nullptr;  // set once by the completion
};

Registry& registry() {
  // Never destroyed: the pools live until the process ends, and threads that
  // still serve requests while the process exits must not see them go.
  static Registry* const instance = std::make_unique<Registry>().release();
  return *instance;
}

// The ORM's console lines go to standard error with the prefix "[ORM]".
void logLine(const std::string& message) {
  const std::string line = "[ORM]" + message + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

base::Error logged(std::string message) {
  logLine(message);
  return base::Error{std::move(message)};
}

std::string placeholders(size_t from, size_t count) {
  std::string out;
  for (size_t i = 0; i < count; ++i) {
    out += (i == 0 ? "$" : ", $") + std::to_string(from + i);
  }
  return out;
}

constexpr Oid kInt8Oid = 20;

// The event loops' form of a model's statements. Integers go there in
// binary form, so their parameters are declared bigint (the server converts
// to a narrower column); texts are left for the server to infer, as on the
// pool's connections. Reads share round trips, a new row commits with the
// others of its round, updates and deletes (which lock rows) go alone.
void pipelineStatements(ModelInfo& model) {
  std::vector<FieldKind> kinds[kStatementKinds];
  for (size_t i = 0; i < model.fields.size(); ++i) {
    if (i != model.key) {
      kinds[kInsert].push_back(model.fields[i].kind);
      kinds[kUpdate].push_back(model.fields[i].kind);
    }
  }
  kinds[kRead].push_back(FieldKind::Int64);
  kinds[kUpdate].push_back(FieldKind::Int64);
  kinds[kDelete].push_back(FieldKind::Int64);
  constexpr pg::Sharing kSharing[kStatementKinds] = {pg::Sharing::kCommit, pg::Sharing::kReads,
                                                     pg::Sharing::kAlone, pg::Sharing::kAlone};
  for (size_t k = 0; k < kStatementKinds; ++k) {
    Statement& st = model.statements[k];
    pg::Statement& p = st.pipelined;
    p.name = st.name.c_str();
    p.sql = st.sql.c_str();
    // Only the first few parameters can have a declared type; the server
    // infers the others.
    constexpr size_t kTyped = sizeof(p.types) / sizeof(p.types[0]);
    const size_t typed = std::min(kinds[k].size(), kTyped);
    p.paramCount = static_cast<int>(typed);
    for (size_t i = 0; i < kTyped; ++i) {
      p.types[i] = i < typed && kinds[k][i] == FieldKind::Int64 ? kInt8Oid : 0;
    }
    p.slot = st.index;
    p.sharing = kSharing[k];
  }
}

void completeRegistry() {
  Registry& r = registry();
  const std::lock_guard lock(r.mutex);
  const auto found = r.aliases.find(kDefaultAlias);
  if (found == r.aliases.end()) {
    std::fputs("must have one register DataBase alias named `default`\n", stdout);
    std::fflush(stdout);
    std::fflush(stderr);
    // Other threads may still be serving: leave at once, as a fatal error,
    // without running destructors under their feet.
    std::_Exit(2);
  }
  r.defaultDb = found->second.get();
  size_t index = 0;
  for (auto& [type, model] : r.models) {
    const auto texts = StatementTexts(*model);
    for (size_t k = 0; k < kStatementKinds; ++k) {
      Statement& st = model->statements[k];
      st.index = index;
      st.name = "cairn_orm_" + std::to_string(index);
      st.sql = texts[k];
      ++index;
    }
    const auto columns = static_cast<int>(model->fields.size());
    model->statements[kInsert].params = columns - 1;
    model->statements[kRead].params = 1;
    model->statements[kUpdate].params = columns;
    model->statements[kDelete].params = 1;
    pipelineStatements(*model);
  }
  r.complete = true;
}

}  // namespace

std::array<std::string, kStatementKinds> StatementTexts(const ModelInfo& model) {
  const std::string table = QuoteIdentifier(model.table);
  const std::string key = QuoteIdentifier(model.fields[model.key].column);
  std::string all;
  std::string others;
  std::string assignments;
  size_t n = 0;
  for (size_t i = 0; i < model.fields.size(); ++i) {
    const std::string column = QuoteIdentifier(model.fields[i].column);
    all += (i == 0 ? "" : ", ") + column;
    if (i == model.key) {
      continue;
    }
    ++n;
    others += (n == 1 ? "" : ", ") + column;
    assignments += (n == 1 ? "" : ", ") + column + " = $" + std::to_string(n);
  }
  std::array<std::string, kStatementKinds> texts;
  texts[kInsert] = n == 0 ? "INSERT INTO " + table + " DEFAULT VALUES RETURNING " + key
                          : "INSERT INTO " + table + " (" + others + ") VALUES (" +
                                placeholders(1, n) + ") RETURNING " + key;
  texts[kRead] = "SELECT " + all + " FROM " + table + " WHERE " + key + " = $1";
  texts[kUpdate] =
      "UPDATE " + table + " SET " + assignments + " WHERE " + key + " = $" + std::to_string(n + 1);
  texts[kDelete] = "DELETE FROM " + table + " WHERE " + key + " = $1";
  return texts;
}

base::Status RegisterModel(std::type_index type, std::string_view typeName,
                           std::vector<FieldInfo> fields) {
  auto model = std::make_unique<ModelInfo>();
  model->name = std::string(typeName);
  model->table = SnakeName(typeName);
  model->fields = std::move(fields);
  bool hasKey = false;
  for (size_t i = 0; i < model->fields.size(); ++i) {
    if (model->fields[i].name == "Id" && model->fields[i].kind == FieldKind::Int64) {
      model->key = i;
      hasKey = true;
    }
  }
  if (!hasKey) {
    return base::Error{"model `" + model->name + "` has no key: it needs an integer field Id"};
  }
  Registry& r = registry();
  const std::lock_guard lock(r.mutex);
  if (r.complete) {
    return base::Error{"model `" + model->name +
                       "` registered after the first ORM object: register models at start-up"};
  }
  if (r.models.contains(type)) {
    return base::Error{"model `" + model->name + "` is already registered"};
  }
  r.models.emplace(type, std::move(model));
  return {};
}

const ModelInfo* FindModel(std::type_index type) {
  const Registry& r = registry();
  const auto found = r.models.find(type);
  return found == r.models.end() ? nullptr : found->second.get();
}

DataBase* DefaultDataBase() {
  Registry& r = registry();
  std::call_once(r.completion, completeRegistry);
  return r.defaultDb;
}

}  // namespace detail

base::Status RegisterDriver(std::string_view driverName, DriverType type) {
  detail::Registry& r = detail::registry();
  const std::lock_guard lock(r.mutex);
  const auto [it, added] = r.drivers.emplace(std::string(driverName), type);
  if (!added && it->second != type) {
    return detail::logged("driver name `" + std::string(driverName) +
                          "` already registered as another kind");
  }
  return {};
}

namespace {

// The alias's database, nullptr when it was never registered. Aliases are
// never removed, so the pointer stays valid.
detail::DataBase* findDataBase(std::string_view alias) {
  detail::Registry& r = detail::registry();
  const std::lock_guard lock(r.mutex);
  const auto found = r.aliases.find(alias);
  return found == r.aliases.end() ? nullptr : found->second.get();
}

}  // namespace

Status PingDataBase(std::string_view alias) {
  detail::DataBase* db = findDataBase(alias);
  if (db == nullptr) {
    return Error{ErrorKind::Usage, "no DataBase alias `" + std::string(alias) + "` registered", {}};
  }
  return db->pool().Ping();
}

pg::PipelineStats DataBaseStats(std::string_view alias) {
  detail::DataBase* db = findDataBase(alias);
  return db == nullptr ? pg::PipelineStats{} : pg::ReadStats(*db->pipeline().budget);
}

base::Status RegisterDataBase(std::string_view alias, std::string_view driverName,
                              std::string_view dsn, DataBaseOptions options) {
  detail::Registry& r = detail::registry();
  const std::string name(alias);
  DriverType type{};
  {
    const std::lock_guard lock(r.mutex);
    const auto driver = r.drivers.find(driverName);
    if (driver == r.drivers.end()) {
      return detail::logged("driver name `" + std::string(driverName) + "` is not registered");
    }
    type = driver->second;
    if (r.aliases.contains(name)) {
      return detail::logged("DataBase alias name `" + name + "` already registered");
    }
  }

  const std::string conninfo(dsn);
  char* parseError = nullptr;
  PQconninfoOption* parsed = PQconninfoParse(conninfo.c_str(), &parseError);
  if (parsed == nullptr) {
    std::string message = parseError != nullptr ? detail::OneLine(parseError) : "out of memory";
    PQfreemem(parseError);
    return detail::logged("register db `" + name + "`, " + message);
  }
  PQconninfoFree(parsed);

  auto db = std::make_unique<detail::DataBase>(name, type, conninfo, options.maxOpenConns);
  std::string pingError;
  {
    auto lease = db->pool().Acquire();
    if (!lease) {
      pingError = lease.error().message;
    } else {
      detail::PgResult pong(PQexec(lease->pg(), ""));
      if (!pong || PQresultStatus(pong.get()) != PGRES_EMPTY_QUERY) {
        pingError = detail::OneLine(PQerrorMessage(lease->pg()));
        if (pingError.empty()) {
          pingError = "no answer to the ping";
        }
      }
    }
  }
  if (!pingError.empty()) {
    db->pool().Close();
    return detail::logged("register db Ping `" + name + "`, " + pingError);
  }

  const std::lock_guard lock(r.mutex);
  if (!r.aliases.emplace(name, std::move(db)).second) {
    return detail::logged("DataBase alias name `" + name + "` already registered");
  }
  return {};
}

}  // namespace cairn::orm
