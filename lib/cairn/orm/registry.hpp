#pragma once
// What the registry keeps: database aliases with their pools and models
// with their statements. Internal to the ORM.
#include <array>
#include <cstddef>
#include <string>
#include <vector>

#include "cairn/orm/model.hpp"
#include "cairn/orm/orm.hpp"
#include "cairn/orm/pool.hpp"

namespace cairn::orm::detail {

enum StatementKind : size_t { kInsert, kRead, kUpdate, kDelete, kStatementKinds };

// One statement of one model. It is prepared on a connection the first time
// that connection runs it, under `name`, and reused from then on.
struct Statement {
  size_t index = 0;  // unique in the registry: the slot in Connection::prepared
  std::string name;
  std::string sql;
  int params = 0;
};

struct ModelInfo {
  std::string name;
  std::string table;
  std::vector<FieldInfo> fields;
  size_t key = 0;                                     // index of the key field
  std::array<Statement, kStatementKinds> statements;  // made when the registry completes
};

class DataBase {
 public:
  DataBase(std::string alias, DriverType type, std::string dsn, size_t maxOpen)
      : alias_(std::move(alias)), type_(type), pool_(std::move(dsn), maxOpen) {}

  const std::string& alias() const { return alias_; }
  DriverType type() const { return type_; }
  Pool& pool() { return pool_; }

 private:
  std::string alias_;
  DriverType type_;
  Pool pool_;
};

// The alias "default", after completing the registry once (which ends the
// process when there is no such alias).
DataBase* DefaultDataBase();

// The four statements of a model, in PostgreSQL's dialect.
std::array<std::string, kStatementKinds> StatementTexts(const ModelInfo& model);

}  // namespace cairn::orm::detail
