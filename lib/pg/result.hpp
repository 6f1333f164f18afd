#pragma once
// One statement's answer from the server, owned: its rows, or its failure
// with every field of the server's report. A thin handle on libpq's result,
// so that users of lib/pg need no libpq header.
#include <memory>
#include <string_view>

struct pg_result;

namespace pg {

// How the statement ended, as far as its users tell endings apart.
enum class ResultStatus {
  kRows,     // a query that returns rows (perhaps none)
  kCommand,  // a command that returns no rows, done
  kOther,    // a failure, or an ending nobody here asks for
};

// The fields of the server's error report (their codes are the wire
// protocol's field types, as libpq's PG_DIAG_ constants).
enum class ErrorField : char {
  kSeverity = 'S',
  kSeverityNonLocalized = 'V',
  kSqlState = 'C',
  kMessage = 'M',
  kDetail = 'D',
  kHint = 'H',
  kPosition = 'P',
  kInternalPosition = 'p',
  kInternalQuery = 'q',
  kContext = 'W',
  kSchema = 's',
  kTable = 't',
  kColumn = 'c',
  kDataType = 'd',
  kConstraint = 'n',
  kSourceFile = 'F',
  kSourceLine = 'L',
  kSourceFunction = 'R',
};

class Result {
 public:
  Result() = default;
  // Takes ownership of a libpq result (nullptr: none).
  explicit Result(pg_result* result) : result_(result) {}

  explicit operator bool() const { return result_ != nullptr; }
  // The libpq result, for lib/pg's own code.
  pg_result* get() const { return result_.get(); }

  ResultStatus status() const;
  // libpq's name of the status ("PGRES_FATAL_ERROR"), for messages.
  std::string_view StatusName() const;
  // The failure's whole message as libpq gives it ("" when it succeeded).
  std::string_view ErrorMessage() const;
  // One field of the server's report; nullptr when the server sent none.
  const char* Error(ErrorField field) const;
  // SQLSTATE 26000: a named statement disappeared from a live session
  // (DISCARD ALL, a connection pooler in between).
  bool StatementVanished() const;
  // SQLSTATE 25006: a write refused by a server that only reads (a
  // standby, or a primary demoted since the connection was made).
  bool RefusedAsReadOnly() const;

  int Rows() const;
  int Columns() const;
  bool IsNull(int row, int column) const;
  // The value in text form, with its length: every byte as the server sent it.
  std::string_view Value(int row, int column) const;
  std::string_view ColumnName(int column) const;
  // The number of rows a command changed, as the server wrote it ("" when
  // it does not say).
  std::string_view RowsAffected() const;

 private:
  struct Clear {
    void operator()(pg_result* result) const;
  };
  std::unique_ptr<pg_result, Clear> result_;
};

}  // namespace pg
