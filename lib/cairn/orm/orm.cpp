#include "cairn/orm/orm.hpp"

#include <array>
#include <cctype>
#include <memory>
#include <optional>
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

using detail::ModelStatement;
using detail::PgResult;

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
Result<PgResult> execute(detail::DataBase& db, const ModelStatement& st, const pg::Params& params,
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

namespace {

Error modelNotRegistered() {
  return usageError("model not registered");
}

Error missingKey() {
  return Error{ErrorKind::MissingKey, std::string(kMissingKeyMessage), {}};
}

// One operation as both forms run it: its statement, parameters and the
// status its result must have, and what that result means for the record;
// or its outcome when it is known before anything is sent (a model not
// registered, a missing key, nothing to write).
template <class R>
struct Call {
  using Finish = R (*)(const detail::ModelInfo& model, void* record, const PgResult& res);

  explicit Call(R outcome) : early(std::move(outcome)) {}
  Call(const ModelStatement& st, pg::Params p, pg::ResultStatus status, Finish f)
      : statement(&st), params(std::move(p)), expected(status), finish(f) {}

  std::optional<R> early;
  const ModelStatement* statement = nullptr;
  pg::Params params;
  pg::ResultStatus expected = pg::ResultStatus::kRows;
  Finish finish = nullptr;
};

// The record's key, or the error when the model is unknown or the key 0.
Result<int64_t> keyOf(const detail::ModelInfo* model, void* record) {
  if (model == nullptr) {
    return modelNotRegistered();
  }
  const int64_t key = model->fields[model->key].Int(record);
  if (key == 0) {
    return missingKey();
  }
  return key;
}

Call<Result<int64_t>> insertCall(const detail::ModelInfo* model, void* record) {
  if (model == nullptr) {
    return Call<Result<int64_t>>(modelNotRegistered());
  }
  return {model->statements[detail::kInsert], columnParams(*model, record), pg::ResultStatus::kRows,
          insertedKey};
}

Call<Status> readCall(const detail::ModelInfo* model, void* record) {
  auto key = keyOf(model, record);
  if (!key) {
    return Call<Status>(key.error());
  }
  return {model->statements[detail::kRead], keyParam(*key), pg::ResultStatus::kRows, readRow};
}

Call<Result<int64_t>> updateCall(const detail::ModelInfo* model, void* record) {
  auto key = keyOf(model, record);
  if (!key) {
    return Call<Result<int64_t>>(key.error());
  }
  if (model->fields.size() == 1) {
    return Call<Result<int64_t>>(int64_t{0});  // nothing but the key: nothing to write
  }
  pg::Params params = columnParams(*model, record);
  params.Int8(*key);
  return {model->statements[detail::kUpdate], std::move(params), pg::ResultStatus::kCommand,
          [](const detail::ModelInfo&, void*, const PgResult& res) -> Result<int64_t> {
            return rowsAffected(res);
          }};
}

// A delete that removed the row resets the record's key to 0.
Call<Result<int64_t>> removeCall(const detail::ModelInfo* model, void* record) {
  auto key = keyOf(model, record);
  if (!key) {
    return Call<Result<int64_t>>(key.error());
  }
  return {model->statements[detail::kDelete], keyParam(*key), pg::ResultStatus::kCommand,
          [](const detail::ModelInfo& m, void* r, const PgResult& res) -> Result<int64_t> {
            const int64_t rows = rowsAffected(res);
            if (rows > 0) {
              m.fields[m.key].Int(r) = 0;
            }
            return rows;
          }};
}

template <class R>
R runBlocking(detail::DataBase& db, const detail::ModelInfo* model, void* record, Call<R> call) {
  if (call.early) {
    return std::move(*call.early);
  }
  auto res = execute(db, *call.statement, call.params, call.expected);
  if (!res) {
    return res.error();
  }
  return call.finish(*model, record, *res);
}

// On the loop; an outcome known before anything is sent still reaches
// `done` on the loop, never inside the call.
template <class R>
void runOn(boost::asio::io_context& loop, detail::DataBase& db, const detail::ModelInfo* model,
           void* record, Call<R> call, std::function<void(R)> done) {
  if (call.early) {
    boost::asio::post(loop, [done = std::move(done), outcome = std::move(*call.early)]() mutable {
      done(std::move(outcome));
    });
    return;
  }
  pg::RunOnLoop(loop, db.pipeline(), call.statement->pg, std::move(call.params),
                [model, record, expected = call.expected, finish = call.finish,
                 done = std::move(done)](base::Result<PgResult> res) {
                  auto checked = expect(std::move(res), expected);
                  done(checked ? finish(*model, record, *checked) : R(checked.error()));
                });
}

}  // namespace

Result<int64_t> Orm::insert(const detail::ModelInfo* model, void* record) {
  return runBlocking(*db_, model, record, insertCall(model, record));
}

Status Orm::read(const detail::ModelInfo* model, void* record) {
  return runBlocking(*db_, model, record, readCall(model, record));
}

Result<int64_t> Orm::update(const detail::ModelInfo* model, void* record) {
  return runBlocking(*db_, model, record, updateCall(model, record));
}

Result<int64_t> Orm::remove(const detail::ModelInfo* model, void* record) {
  return runBlocking(*db_, model, record, removeCall(model, record));
}

void Orm::insertOn(boost::asio::io_context& loop, const detail::ModelInfo* model, void* record,
                   std::function<void(Result<int64_t>)> done) {
  runOn(loop, *db_, model, record, insertCall(model, record), std::move(done));
}

void Orm::readOn(boost::asio::io_context& loop, const detail::ModelInfo* model, void* record,
                 std::function<void(Status)> done) {
  runOn(loop, *db_, model, record, readCall(model, record), std::move(done));
}

void Orm::updateOn(boost::asio::io_context& loop, const detail::ModelInfo* model, void* record,
                   std::function<void(Result<int64_t>)> done) {
  runOn(loop, *db_, model, record, updateCall(model, record), std::move(done));
}

void Orm::removeOn(boost::asio::io_context& loop, const detail::ModelInfo* model, void* record,
                   std::function<void(Result<int64_t>)> done) {
  runOn(loop, *db_, model, record, removeCall(model, record), std::move(done));
}

}  // namespace cairn::orm
