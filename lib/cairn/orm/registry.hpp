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
#include "pg/pipeline.hpp"
#include "pg/statement.hpp"

namespace cairn::orm::detail {

// kReadKeys is kRead's gathered form: the reads by key of one round on an
// event loop, as one statement (lib/pg gives each read its own row).
enum StatementKind : size_t { kInsert, kRead, kUpdate, kDelete, kReadKeys, kStatementKinds };

// One statement of one model. It is prepared on a connection the first time
// that connection runs it, under `name`, and reused from then on, on the
// pool's connections as on the event loops'. `pg` is the statement as lib/pg
// runs it: its texts and types point into `name`, `sql` and `types`, which
// never change once the registry is complete.
struct ModelStatement {
  std::string name;
  std::string sql;
  std::vector<pg::Type> types;  // one for each parameter
  pg::Statement pg{};
};

struct ModelInfo {
  std::string name;
  std::string table;
  std::vector<FieldInfo> fields;
  size_t key = 0;                                          // index of the key field
  std::array<ModelStatement, kStatementKinds> statements;  // made when the registry completes
};

class DataBase {
 public:
  DataBase(std::string alias, DriverType type, const std::string& dsn, size_t maxOpen)
      : alias_(std::move(alias)),
        type_(type),
        pipeline_{dsn, maxOpen == 0 ? kUnboundedPipelines : maxOpen, pg::NewPipelineKey()},
        pool_(dsn, maxOpen, pipeline_.silentHosts) {}

  const std::string& alias() const { return alias_; }
  DriverType type() const { return type_; }
  Pool& pool() { return pool_; }
  // The event loops' connections: as many in all as the pool's bound.
  const pg::PipelineSettings& pipeline() const { return pipeline_; }

 private:
  // Without a bound on the pool, each loop may open as many as it keeps busy.
  static constexpr size_t kUnboundedPipelines = 1024;

  std::string alias_;
  DriverType type_;
  pg::PipelineSettings pipeline_;  // before pool_, which shares its silent hosts
  Pool pool_;
};

// The alias "default", after completing the registry once (which ends the
// process when there is no such alias).
DataBase* DefaultDataBase();

// The statements of a model, in PostgreSQL's dialect.
std::array<std::string, kStatementKinds> StatementTexts(const ModelInfo& model);

}  // namespace cairn::orm::detail
