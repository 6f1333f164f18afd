#include "cairn/orm/orm.hpp"

#include <array>
#include <cctype>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "base/numbers.hpp"
#include "cairn/orm/registry.hpp"
#include "pg/messages.hpp"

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

const char* field(const PgResult& res, pg::ErrorField code) {
  const char* value = res.Error(code);
  return value != nullptr ? value : "";
}

// An error reported by the server carries its SQLSTATE; every other
// failure (an unexpected reply) is the client's.
Error errorOf(const PgResult& res) {
  using F = pg::ErrorField;
  if (res.Error(F::kSqlState) != nullptr) {
    Error e{ErrorKind::Server, {}, {}};
    ServerError& s = e.server;
    s.Severity = field(res, F::kSeverity);
    s.Code = field(res, F::kSqlState);
    s.Message = field(res, F::kMessage);
    s.Detail = field(res, F::kDetail);
    s.Hint = field(res, F::kHint);
    s.Position = field(res, F::kPosition);
    s.InternalPosition = field(res, F::kInternalPosition);
    s.InternalQuery = field(res, F::kInternalQuery);
    s.Where = field(res, F::kContext);
    s.Schema = field(res, F::kSchema);
    s.Table = field(res, F::kTable);
    s.Column = field(res, F::kColumn);
    s.DataTypeName = field(res, F::kDataType);
    s.Constraint = field(res, F::kConstraint);
    s.File = field(res, F::kSourceFile);
    s.Line = field(res, F::kSourceLine);
    s.Routine = field(res, F::kSourceFunction);
    e.message = s.Severity + ": " + s.Message;
    return e;
  }
  std::string message = pg::OneLine(res.ErrorMessage());
  if (message.empty()) {
    message = "unexpected reply from the server";
  }
  return clientError(std::move(message));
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

// The statement's result once it has the expected status, else its error.
Result<PgResult> expect(base::Result<PgResult> res, pg::ResultStatus expected) {
  if (!res) {
    return clientError(std::move(res.error().message));
  }
  if (res->status() != expected) {
    return errorOf(*res);
  }
  return std::move(*res);
}

// Runs a statement on a pooled connection.
Result<PgResult> execute(detail::DataBase& db, const Statement& st, const pg::Params& params,
                         pg::ResultStatus expected) {
  auto lease = db.pool().Acquire();
  if (!lease) {
    return lease.error();
  }
  return expect(lease->Exec(st.pg, params), expected);
}

Result<int64_t> readInt(const PgResult& res, int row, int column) {
  if (res.IsNull(row, column)) {
    return int64_t{0};
  }
  const std::string_view text = res.Value(row, column);
  const auto n = base::ParseInt64(text);
  if (!n) {
    return clientError("cannot read \"" + std::string(text) + "\" of column " +
                       std::string(res.ColumnName(column)) + " as an integer");
  }
  return *n;
}

int64_t rowsAffected(const PgResult& res) {
  return base::SaturatingParseInt64(res.RowsAffected());
}

// The generated key that an insert returned, stored in the record.
Result<int64_t> insertedKey(const detail::ModelInfo& model, void* record, const PgResult& res) {
  if (res.Rows() != 1 || res.Columns() != 1) {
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
Status readRow(const detail::ModelInfo& model, void* record, const PgResult& r) {
  if (r.Rows() == 0) {
    return Error{ErrorKind::NoRows, std::string(kNoRowsMessage), {}};
  }
  if (r.Columns() != static_cast<int>(model.fields.size())) {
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
      values.emplace_back(std::string(r.Value(0, column)));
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
  auto res = execute(*db_, model->statements[detail::kInsert], columnParams(*model, record),
                     pg::ResultStatus::kRows);
  if (!res) {
    return res.error();
  }
  return insertedKey(*model, record, *res);
}

Status Orm::read(const detail::ModelInfo* model, void* record) {
  if (model == nullptr) {
    return usageError("model not registered");
  }
  const int64_t key = model->fields[model->key].Int(record);
  if (key == 0) {
    return Error{ErrorKind::MissingKey, std::string(kMissingKeyMessage), {}};
  }
  auto res =
      execute(*db_, model->statements[detail::kRead], keyParam(key), pg::ResultStatus::kRows);
  if (!res) {
    return res.error();
  }
  return readRow(*model, record, *res);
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
  pg::Params params = columnParams(*model, record);
  params.Int8(key);
  auto res = execute(*db_, model->statements[detail::kUpdate], params, pg::ResultStatus::kCommand);
  if (!res) {
    return res.error();
  }
  return rowsAffected(*res);
}

Result<int64_t> Orm::remove(const detail::ModelInfo* model, void* record) {
  if (model == nullptr) {
    return usageError("model not registered");
  }
  int64_t& key = model->fields[model->key].Int(record);
  if (key == 0) {
    return Error{ErrorKind::MissingKey, std::string(kMissingKeyMessage), {}};
  }
  auto res =
      execute(*db_, model->statements[detail::kDelete], keyParam(key), pg::ResultStatus::kCommand);
  if (!res) {
    return res.error();
  }
  const int64_t rows = rowsAffected(*res);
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

// An outcome known before anything is sent still reaches `done` on the loop.
template <class R>
void answerOn(boost::asio::io_context& loop, std::function<void(R)> done, R outcome) {
  boost::asio::post(loop, [done = std::move(done), outcome = std::move(outcome)]() mutable {
    done(std::move(outcome));
  });
}

// Runs the statement on the loop and hands `done` its result once it has
// the expected status, else the error as the blocking form reports it.
void executeOn(boost::asio::io_context& loop, detail::DataBase& db, const Statement& st,
               pg::Params params, pg::ResultStatus expected,
               std::function<void(Result<PgResult>)> done) {
  pg::RunOnLoop(loop, db.pipeline(), st.pg, std::move(params),
                [expected, done = std::move(done)](base::Result<PgResult> res) {
                  done(expect(std::move(res), expected));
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
            pg::ResultStatus::kRows, [model, record, done = std::move(done)](Result<PgResult> res) {
              done(res ? insertedKey(*model, record, *res) : Result<int64_t>(res.error()));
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
  executeOn(loop, *db_, model->statements[detail::kRead], keyParam(key), pg::ResultStatus::kRows,
            [model, record, done = std::move(done)](Result<PgResult> res) {
              done(res ? readRow(*model, record, *res) : Status(res.error()));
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
  executeOn(loop, *db_, model->statements[detail::kUpdate], std::move(params),
            pg::ResultStatus::kCommand, [done = std::move(done)](Result<PgResult> res) {
              done(res ? Result<int64_t>(rowsAffected(*res)) : Result<int64_t>(res.error()));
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
  executeOn(loop, *db_, model->statements[detail::kDelete], keyParam(key),
            pg::ResultStatus::kCommand,
            [model, record, done = std::move(done)](Result<PgResult> res) {
              if (!res) {
                done(res.error());
                return;
              }
              const int64_t rows = rowsAffected(*res);
              if (rows > 0) {
                model->fields[model->key].Int(record) = 0;
              }
              done(rows);
            });
}

}  // namespace cairn::orm
