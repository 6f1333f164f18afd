#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "base/ordered_lines.hpp"
#include "cairn/orm/orm.hpp"
#include "cairn/orm/registry.hpp"
#include "pg/connection_string.hpp"
#include "pg/messages.hpp"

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
  base::OrderedLines::StandardError().WriteNow("[ORM]" + message + "\n");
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

// How a model's statements run. Integers go in binary form, so their
// parameters are declared bigint (the server converts to a narrower
// column); texts are left for the server to infer. Reads share round trips
// on the event loops, a new row commits with the others of its round,
// updates and deletes (which lock rows) go alone.
void prepareStatements(ModelInfo& model, size_t& slot) {
  const auto texts = StatementTexts(model);
  std::vector<pg::Type> columns;
  for (size_t i = 0; i < model.fields.size(); ++i) {
    if (i != model.key) {
      columns.push_back(model.fields[i].kind == FieldKind::Int64 ? pg::Type::kInt8
                                                                 : pg::Type::kInferred);
    }
  }
  std::array<std::vector<pg::Type>, kStatementKinds> types;
  types[kInsert] = columns;
  types[kRead] = {pg::Type::kInt8};
  types[kUpdate] = columns;
  types[kUpdate].push_back(pg::Type::kInt8);
  types[kDelete] = {pg::Type::kInt8};
  types[kReadKeys] = {pg::Type::kInt8Array};
  constexpr pg::Sharing kSharing[kStatementKinds] = {pg::Sharing::kCommit, pg::Sharing::kReads,
                                                     pg::Sharing::kAlone, pg::Sharing::kAlone,
                                                     pg::Sharing::kReads};
  for (size_t k = 0; k < kStatementKinds; ++k) {
    ModelStatement& st = model.statements[k];
    st.name = "cairn_orm_" + std::to_string(slot);
    st.sql = texts[k];
    st.types = std::move(types[k]);
    st.pg = pg::Statement{st.name.c_str(), st.sql.c_str(), st.types, slot, kSharing[k]};
    ++slot;
  }
  pg::Statement& read = model.statements[kRead].pg;
  read.gathered = &model.statements[kReadKeys].pg;
  read.keyColumn = static_cast<int>(model.key);  // the read selects every column in order
}

void completeRegistry() {
  Registry& r = registry();
  const std::lock_guard lock(r.mutex);
  const auto found = r.aliases.find(kDefaultAlias);
  if (found == r.aliases.end()) {
    // After every line gathered before it; both streams written out first.
    base::OrderedLines::StandardOutput().WriteNow(
        "must have one register DataBase alias named `default`\n");
    base::OrderedLines::StandardError().Flush();
    std::fflush(nullptr);
    // Other threads may still be serving: leave at once, as a fatal error,
    // without running destructors under their feet.
    std::_Exit(2);
  }
  r.defaultDb = found->second.get();
  size_t slot = 0;
  for (auto& [type, model] : r.models) {
    prepareStatements(*model, slot);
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
  // Each key is looked up on its own, as kRead looks it up: the lateral
  // subquery, kept from being merged into a join by its offset, runs once
  // per key, so its plan follows the key's index as kRead's does (a plan
  // for the keys as one set is a sequential scan on a table of some pages
  // without statistics, kept by the prepared statement after the table has
  // grown). The keys come through a subquery, so
  // that the plan is one for every array of keys and the server plans it
  // once, not at every execution. The aliases are named so that no table
  // or column of a model hides them.
  texts[kReadKeys] =
      "SELECT cairn_row.* FROM unnest((SELECT $1::int8[])) AS cairn_keys(cairn_key)"
      " CROSS JOIN LATERAL (SELECT " +
      all + " FROM " + table + " WHERE " + key + " = cairn_keys.cairn_key OFFSET 0) AS cairn_row";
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
  if (auto parsed = pg::ParseConnectionString(conninfo); !parsed) {
    return detail::logged("register db `" + name + "`, " + pg::OneLine(parsed.error().message));
  }

  auto db = std::make_unique<detail::DataBase>(name, type, conninfo, options.maxOpenConns);
  if (auto pinged = db->pool().Ping(); !pinged) {
    db->pool().Close();
    return detail::logged("register db Ping `" + name + "`, " + pinged.error().message);
  }

  const std::lock_guard lock(r.mutex);
  if (!r.aliases.emplace(name, std::move(db)).second) {
    return detail::logged("DataBase alias name `" + name + "` already registered");
  }
  return {};
}

}  // namespace cairn::orm
