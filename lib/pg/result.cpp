#include "pg/result.hpp"

#include <libpq-fe.h>

namespace pg {

static_assert(static_cast<int>(ErrorField::kSeverity) == PG_DIAG_SEVERITY);
static_assert(static_cast<int>(ErrorField::kSeverityNonLocalized) == PG_DIAG_SEVERITY_NONLOCALIZED);
static_assert(static_cast<int>(ErrorField::kSqlState) == PG_DIAG_SQLSTATE);
static_assert(static_cast<int>(ErrorField::kMessage) == PG_DIAG_MESSAGE_PRIMARY);
static_assert(static_cast<int>(ErrorField::kDetail) == PG_DIAG_MESSAGE_DETAIL);
static_assert(static_cast<int>(ErrorField::kHint) == PG_DIAG_MESSAGE_HINT);
static_assert(static_cast<int>(ErrorField::kPosition) == PG_DIAG_STATEMENT_POSITION);
static_assert(static_cast<int>(ErrorField::kInternalPosition) == PG_DIAG_INTERNAL_POSITION);
static_assert(static_cast<int>(ErrorField::kInternalQuery) == PG_DIAG_INTERNAL_QUERY);
static_assert(static_cast<int>(ErrorField::kContext) == PG_DIAG_CONTEXT);
static_assert(static_cast<int>(ErrorField::kSchema) == PG_DIAG_SCHEMA_NAME);
static_assert(static_cast<int>(ErrorField::kTable) == PG_DIAG_TABLE_NAME);
static_assert(static_cast<int>(ErrorField::kColumn) == PG_DIAG_COLUMN_NAME);
static_assert(static_cast<int>(ErrorField::kDataType) == PG_DIAG_DATATYPE_NAME);
static_assert(static_cast<int>(ErrorField::kConstraint) == PG_DIAG_CONSTRAINT_NAME);
static_assert(static_cast<int>(ErrorField::kSourceFile) == PG_DIAG_SOURCE_FILE);
static_assert(static_cast<int>(ErrorField::kSourceLine) == PG_DIAG_SOURCE_LINE);
static_assert(static_cast<int>(ErrorField::kSourceFunction) == PG_DIAG_SOURCE_FUNCTION);

void Result::Clear::operator()(pg_result* result) const {
  PQclear(result);
}

ResultStatus Result::status() const {
  switch (PQresultStatus(get())) {
    case PGRES_TUPLES_OK:
      return ResultStatus::kRows;
    case PGRES_COMMAND_OK:
      return ResultStatus::kCommand;
    default:
      return ResultStatus::kOther;
  }
}

std::string_view Result::StatusName() const {
  return PQresStatus(PQresultStatus(get()));
}

std::string_view Result::ErrorMessage() const {
  return PQresultErrorMessage(get());
}

const char* Result::Error(ErrorField field) const {
  return PQresultErrorField(get(), static_cast<int>(field));
}

bool Result::StatementVanished() const {
  const char* state = Error(ErrorField::kSqlState);
  return state != nullptr && std::string_view(state) == "26000";
}

bool Result::RefusedAsReadOnly() const {
  const char* state = Error(ErrorField::kSqlState);
  return state != nullptr && std::string_view(state) == "25006";
}

int Result::Rows() const {
  return PQntuples(get());
}

int Result::Columns() const {
  return PQnfields(get());
}

bool Result::IsNull(int row, int column) const {
  return PQgetisnull(get(), row, column) != 0;
}

std::string_view Result::Value(int row, int column) const {
  return {PQgetvalue(get(), row, column), static_cast<size_t>(PQgetlength(get(), row, column))};
}

std::string_view Result::ColumnName(int column) const {
  const char* name = PQfname(get(), column);
  return name != nullptr ? name : "";
}

std::string_view Result::RowsAffected() const {
  return PQcmdTuples(get());
}

}  // namespace pg
