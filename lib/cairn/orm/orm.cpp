#include "cairn/orm/orm.hpp"

#include <array>
#include <cctype>
#include <charconv>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "base/numbers.hpp"
#include "cairn/orm/registry.hpp"

namespace cairn::orm {
namespace {

using detail::PgResult;
using detail::Statement;

Error usageError(std::string message) {
  return Error{ErrorKind::Usage, std::move(message), {}};
}
Error clientError(std::string message) {
  return Error{ErrorKind::Client, std::move(message), {}};
}

const char* field(const PGresult* res, int code) {
  const char* value = PQresultErrorField(res, code);
  return value != nullptr ? value : "";
}

// An error reported by the server carries its SQLSTATE; every other
// failure (connection refused or lost, an unexpected reply) is the client's.
Error errorOf(const PGresult* res, PGconn* pg) {
  if (res != nullptr && PQresultErrorField(res, PG_DIAG_SQLSTATE) != nullptr) {
    Error e{ErrorKind::Server, {}, {}};
    ServerError& s = e.server;
    s.Severity = field(res, PG_DIAG_SEVERITY);
    s.Code = field(res, PG_DIAG_SQLSTATE);
    s.Message = field(res, PG_DIAG_MESSAGE_PRIMARY);
    s.Detail = field(res, PG_DIAG_MESSAGE_DETAIL);
    s.Hint = field(res, PG_DIAG_MESSAGE_HINT);
    s.Position = field(res, PG_DIAG_STATEMENT_POSITION);
    s.InternalPosition = field(res, PG_DIAG_INTERNAL_POSITION);
    s.InternalQuery = field(res, PG_DIAG_INTERNAL_QUERY);
    s.Where = field(res, PG_DIAG_CONTEXT);
    s.Schema = field(res, PG_DIAG_SCHEMA_NAME);
    s.Table = field(res, PG_DIAG_TABLE_NAME);
    s.Column = field(res, PG_DIAG_COLUMN_NAME);
    s.DataTypeName = field(res, PG_DIAG_DATATYPE_NAME);
    s.Constraint = field(res, PG_DIAG_CONSTRAINT_NAME);
    s.File = field(res, PG_DIAG_SOURCE_FILE);
    s.Line = field(res, PG_DIAG_SOURCE_LINE);
    s.Routine = field(res, PG_DIAG_SOURCE_FUNCTION);
    e.message = s.Severity + ": " + s.Message;
    return e;
  }
  std::string message = res != nullptr ? detail::OneLine(PQresultErrorMessage(res)) : "";
  if (message.empty() && pg != nullptr) {
    message = detail::OneLine(PQerrorMessage(pg));
  }
  if (message.empty()) {
    message = "unexpected reply from the server";
  }
  return clientError(std::move(message));
}

// Statement parameters. Integers go as decimal text; texts go in binary
// form with their length, so every byte reaches the server as it is (a
// text with a NUL byte is refused by the server, not cut short).
class Params {
 public:
  explicit Params(size_t capacity) {
    numbers_.reserve(capacity);
    values_.reserve(capacity);
    lengths_.reserve(capacity);
    formats_.reserve(capacity);
  }
  void Int(int64_t n) {
    auto& buffer = numbers_.emplace_back();
    const auto end = std::to_chars(buffer.data(), buffer.data() + buffer.size() - 1, n).ptr;
    *end = '\0';
    add(buffer.data(), static_cast<int>(end - buffer.data()), 0);
  }
  void Text(const std::string& text) { add(text.data(), static_cast<int>(text.size()), 1); }
  void Field(const FieldInfo& f, void* record) {
    if (f.kind == FieldKind::Int64) {
      Int(f.Int(record));
    } else {
      Text(f.Text(record));
    }
  }

  int size() const { return static_cast<int>(values_.size()); }
  const char* const* values() const { return values_.data(); }
  const int* lengths() const { return lengths_.data(); }
  const int* formats() const { return formats_.data(); }

 private:
  void add(const char* value, int length, int format) {
    values_.push_back(value);
    lengths_.push_back(length);
    formats_.push_back(format);
  }
  std::vector<std::array<char, 24>> numbers_;  // reserved up front: pointers stay valid
  std::vector<const char*> values_;
  std::vector<int> lengths_;
  std::vector<int> formats_;
};

// Runs a statement on a pooled connection, preparing it there first when
// that connection has not run it yet.
Result<PgResult> execute(detail::DataBase& db, const Statement& st, const Params& params,
                         ExecStatusType expected) {
  auto lease = db.pool().Acquire();
  if (!lease) {
    return lease.error();
  }
  PGconn* pg = lease->pg();
  if (!lease->Prepared(st.index)) {
    PgResult made(PQprepare(pg, st.name.c_str(), st.sql.c_str(), st.params, nullptr));
    if (!made || PQresultStatus(made.get()) != PGRES_COMMAND_OK) {
      return errorOf(made.get(), pg);
    }
    lease->SetPrepared(st.index, true);
  }
  PgResult res(PQexecPrepared(pg, st.name.c_str(), params.size(), params.values(), params.lengths(),
                              params.formats(), 0));
  if (!res || PQresultStatus(res.get()) != expected) {
    if (res && pg::RefusedAsReadOnly(res.get())) {
      lease->Discard();  // the next connection may find the server that takes writes
    }
    return errorOf(res.get(), pg);
  }
  return res;
}

Result<int64_t> readInt(const PGresult* res, int row, int column) {
  if (PQgetisnull(res, row, column) != 0) {
    return int64_t{0};
  }
  const auto n = base::ParseInt64(PQgetvalue(res, row, column));
  if (!n) {
    return clientError(std::string("cannot read \"") + PQgetvalue(res, row, column) +
                       "\" of column " + PQfname(res, column) + " as an integer");
  }
  return *n;
}

int64_t rowsAffected(const PGresult* res) {
  return base::SaturatingParseInt64(PQcmdTuples(const_cast<PGresult*>(res)));
}

// The generated key that an insert returned, stored in the record.
Result<int64_t> insertedKey(const detail::ModelInfo& model, void* record, const PGresult* res) {
  if (PQntuples(res) != 1 || PQnfields(res) != 1) {
    return clientError("the insert returned no key");
  }
  auto id = readInt(res, 0, 0);
  if (!id) {
    return id.error();
  }
  model.fields[model.key].Int(record) = *id;
  return *id;
}

// The read's row, converted into the record.
Status readRow(const detail::ModelInfo& model, void* record, const PGresult* r) {
  if (PQntuples(r) == 0) {
    return Error{ErrorKind::NoRows, std::string(kNoRowsMessage), {}};
  }
  if (PQnfields(r) != static_cast<int>(model.fields.size())) {
    return clientError("the read returned an unexpected number of columns");
  }
  // Everything is converted first, so a failure leaves the record as it was.
  std::vector<std::variant<int64_t, std::string>> values;
  values.reserve(model.fields.size());
  for (size_t i = 0; i < model.fields.size(); ++i) {
    const int column = static_cast<int>(i);
    if (model.fields[i].kind == FieldKind::Int64) {
      auto n = readInt(r, 0, column);
      if (!n) {
        return n.error();
      }
      values.emplace_back(*n);
    } else {
      values.emplace_back(
          std::string(PQgetvalue(r, 0, column), static_cast<size_t>(PQgetlength(r, 0, column))));
    }
  }
  for (size_t i = 0; i < model.fields.size(); ++i) {
    if (model.fields[i].kind == FieldKind::Int64) {
      model.fields[i].Int(record) = std::get<int64_t>(values[i]);
    } else {
      model.fields[i].Text(record) = std::move(std::get<std::string>(values[i]));
    }
  }
  return {};
}

}  // namespace

std::string SnakeName(std::string_view name) {
  std::string out;
  out.reserve(name.size() + 4);
  for (size_t i = 0; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    if (std::isupper(c) != 0) {
      if (i > 0) {
        out.push_back('_');
      }
      out.push_back(static_cast<char>(std::tolower(c)));
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

std::string QuoteIdentifier(std::string_view name) {
  std::string out = "\"";
  for (const char c : name) {
    if (c == '"') {
      out.push_back('"');
    }
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

std::array<std::pair<std::string_view, const std::string*>, 17> ServerError::Fields() const {
  return {{{"Severity", &Severity},
           {"Code", &Code},
           {"Message", &Message},
           {"Detail", &Detail},
           {"Hint", &Hint},
           {"Position", &Position},
           {"InternalPosition", &InternalPosition},
           {"InternalQuery", &InternalQuery},
           {"Where", &Where},
           {"Schema", &Schema},
           {"Table", &Table},
           {"Column", &Column},
           {"DataTypeName", &DataTypeName},
           {"Constraint", &Constraint},
           {"File", &File},
           {"Line", &Line},
           {"Routine", &Routine}}};
}

Orm NewOrm() {
  return Orm(detail::DefaultDataBase());
}

Result<int64_t> Orm::insert(const detail::ModelInfo* model, void* record) {
  if (model == nullptr) {
    return usageError("model not registered");
  }
  Params params(model->fields.size());
  for (size_t i = 0; i < model->fields.size(); ++i) {
    if (i != model->key) {
      params.Field(model->fields[i], record);
    }
  }
  auto res = execute(*db_, model->statements[detail::kInsert], params, PGRES_TUPLES_OK);
  if (!res) {
    return res.error();
  }
  return insertedKey(*model, record, res->get());
}

Status Orm::read(const detail::ModelInfo* model, void* record) {
  if (model == nullptr) {
    return usageError("model not registered");
  }
  const int64_t key = model->fields[model->key].Int(record);
  if (key == 0) {
    return Error{ErrorKind::MissingKey, std::string(kMissingKeyMessage), {}};
  }
  Params params(1);
  params.Int(key);
  auto res = execute(*db_, model->statements[detail::kRead], params, PGRES_TUPLES_OK);
  if (!res) {
    return res.error();
  }
  return readRow(*model, record, res->get());
}

Result<int64_t> Orm::update(const detail::ModelInfo* model, void* record) {
  if (model == nullptr) {
    return usageError("model not registered");
  }
  const int64_t key = model->fields[model->key].Int(record);
  if (key == 0) {
    return Error{ErrorKind::MissingKey, std::string(kMissingKeyMessage), {}};
  }
  if (model->fields.size() == 1) {
    return int64_t{0};  // nothing but the key: nothing to write
  }
  Params params(model->fields.size());
  for (size_t i = 0; i < model->fields.size(); ++i) {
    if (i != model->key) {
      params.Field(model->fields[i], record);
    }
  }
  params.Int(key);
  auto res = execute(*db_, model->statements[detail::kUpdate], params, PGRES_COMMAND_OK);
  if (!res) {
    return res.error();
  }
  return rowsAffected(res->get());
}

Result<int64_t> Orm::remove(const detail::ModelInfo* model, void* record) {
  if (model == nullptr) {
    return usageError("model not registered");
  }
  int64_t& key = model->fields[model->key].Int(record);
  if (key == 0) {
    return Error{ErrorKind::MissingKey, std::string(kMissingKeyMessage), {}};
  }
  Params params(1);
  params.Int(key);
  auto res = execute(*db_, model->statements[detail::kDelete], params, PGRES_COMMAND_OK);
  if (!res) {
    return res.error();
  }
  const int64_t rows = rowsAffected(res->get());
  if (rows > 0) {
    key = 0;
  }
  return rows;
}

// The forms on an event loop.

namespace {

Error missingKey() {
  return Error{ErrorKind::MissingKey, std::string(kMissingKeyMessage), {}};
}

// Every column but the key, in the order of the insert's and the update's
// parameters.
pg::Params columnParams(const detail::ModelInfo& model, void* record) {
  pg::Params params;
  for (size_t i = 0; i < model.fields.size(); ++i) {
    if (i == model.key) {
      continue;
    }
    const FieldInfo& f = model.fields[i];
    if (f.kind == FieldKind::Int64) {
      params.Int8(f.Int(record));
    } else {
      params.Text(f.Text(record));
    }
  }
  return params;
}

pg::Params keyParam(int64_t key) {
  pg::Params params;
  params.Int8(key);
  return params;
}

// An outcome known before anything is sent still reaches `done` on the loop.
template <class R>
void answerOn(boost::asio::io_context& loop, std::function<void(R)> done, R outcome) {
  boost::asio::post(loop, [done = std::move(done), outcome = std::move(outcome)]() mutable {
    done(std::move(outcome));
  });
}

// The loop's connections report a failed prepare by its message only. The
// blocking form reports the server's whole report, so the statement is
// prepared once more, unnamed, on a pooled connection to obtain it; a
// prepare has no effects. Only a message in the server's form ("ERROR: ...")
// is looked into: a lost connection is not a statement's fault.
Error pipelineError(detail::DataBase& db, const Statement& st, const std::string& message) {
  if (std::string_view(message).substr(0, 6) != "ERROR:") {
    return clientError(message);
  }
  auto lease = db.pool().Acquire();
  if (!lease) {
    return clientError(message);
  }
  const pg::Statement& p = st.pipelined;
  PgResult made(PQprepare(lease->pg(), "", p.sql, p.paramCount, p.types));
  if (made && PQresultStatus(made.get()) != PGRES_COMMAND_OK &&
      PQresultErrorField(made.get(), PG_DIAG_SQLSTATE) != nullptr) {
    return errorOf(made.get(), lease->pg());
  }
  return clientError(message);
}

// Runs the statement on the loop and hands `done` its result once it has
// the expected status, else the error as the blocking form reports it.
void executeOn(boost::asio::io_context& loop, detail::DataBase& db, const Statement& st,
               pg::Params params, ExecStatusType expected,
               std::function<void(Result<PgResult>)> done) {
  pg::RunOnLoop(loop, db.pipeline(), st.pipelined, std::move(params),
                [&db, &st, expected, done = std::move(done)](base::Result<PgResult> res) {
                  if (!res) {
                    done(pipelineError(db, st, res.error().message));
                  } else if (!*res || PQresultStatus(res->get()) != expected) {
                    done(errorOf(res->get(), nullptr));
                  } else {
                    done(std::move(*res));
                  }
                });
}

}  // namespace

void Orm::insertOn(boost::asio::io_context& loop, const detail::ModelInfo* model, void* record,
                   std::function<void(Result<int64_t>)> done) {
  if (model == nullptr) {
    answerOn<Result<int64_t>>(loop, std::move(done), usageError("model not registered"));
    return;
  }
  executeOn(loop, *db_, model->statements[detail::kInsert], columnParams(*model, record),
            PGRES_TUPLES_OK, [model, record, done = std::move(done)](Result<PgResult> res) {
              done(res ? insertedKey(*model, record, res->get()) : Result<int64_t>(res.error()));
            });
}

void Orm::readOn(boost::asio::io_context& loop, const detail::ModelInfo* model, void* record,
                 std::function<void(Status)> done) {
  if (model == nullptr) {
    answerOn<Status>(loop, std::move(done), usageError("model not registered"));
    return;
  }
  const int64_t key = model->fields[model->key].Int(record);
  if (key == 0) {
    answerOn<Status>(loop, std::move(done), missingKey());
    return;
  }
  executeOn(loop, *db_, model->statements[detail::kRead], keyParam(key), PGRES_TUPLES_OK,
            [model, record, done = std::move(done)](Result<PgResult> res) {
              done(res ? readRow(*model, record, res->get()) : Status(res.error()));
            });
}

void Orm::updateOn(boost::asio::io_context& loop, const detail::ModelInfo* model, void* record,
                   std::function<void(Result<int64_t>)> done) {
  if (model == nullptr) {
    answerOn<Result<int64_t>>(loop, std::move(done), usageError("model not registered"));
    return;
  }
  const int64_t key = model->fields[model->key].Int(record);
  if (key == 0) {
    answerOn<Result<int64_t>>(loop, std::move(done), missingKey());
    return;
  }
  if (model->fields.size() == 1) {
    answerOn<Result<int64_t>>(loop, std::move(done), int64_t{0});
    return;
  }
  pg::Params params = columnParams(*model, record);
  params.Int8(key);
  executeOn(loop, *db_, model->statements[detail::kUpdate], std::move(params), PGRES_COMMAND_OK,
            [done = std::move(done)](Result<PgResult> res) {
              done(res ? Result<int64_t>(rowsAffected(res->get())) : Result<int64_t>(res.error()));
            });
}

void Orm::removeOn(boost::asio::io_context& loop, const detail::ModelInfo* model, void* record,
                   std::function<void(Result<int64_t>)> done) {
  if (model == nullptr) {
    answerOn<Result<int64_t>>(loop, std::move(done), usageError("model not registered"));
    return;
  }
  const int64_t key = model->fields[model->key].Int(record);
  if (key == 0) {
    answerOn<Result<int64_t>>(loop, std::move(done), missingKey());
    return;
  }
  executeOn(loop, *db_, model->statements[detail::kDelete], keyParam(key), PGRES_COMMAND_OK,
            [model, record, done = std::move(done)](Result<PgResult> res) {
              if (!res) {
                done(res.error());
                return;
              }
              const int64_t rows = rowsAffected(res->get());
              if (rows > 0) {
                model->fields[model->key].Int(record) = 0;
              }
              done(rows);
            });
}

}  // namespace cairn::orm
