#pragma once
// Errors of the ORM. Two are the ORM's own and carry only a message (a
// record without a key value, a read that found no row); an error that the
// PostgreSQL server reports carries every field of the server's report.
//
// An orm::Error is the ORM's form of a base::Error, with the server's report
// beside it: its kind is the code callers branch on, one for one with the
// base codes (NoRows is kNoRows, Client kUnavailable, MissingKey and Usage
// kInvalid, Server kFailed with the report).
#include <array>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.hpp"

namespace cairn::orm {

// The server's error report, field by field; fields the server did not send
// are empty.
struct ServerError {
  std::string Severity;
  std::string Code;  // SQLSTATE
  std::string Message;
  std::string Detail;
  std::string Hint;
  std::string Position;
  std::string InternalPosition;
  std::string InternalQuery;
  std::string Where;
  std::string Schema;
  std::string Table;
  std::string Column;
  std::string DataTypeName;
  std::string Constraint;
  std::string File;
  std::string Line;
  std::string Routine;

  // Each field with its name, in the order declared above.
  std::array<std::pair<std::string_view, const std::string*>, 17> Fields() const;
};

enum class ErrorKind {
  MissingKey,  // the record's key is 0; nothing was sent to the server
  NoRows,      // a read by key matched no row
  Server,      // the server reported an error; see Error::server
  Client,      // no connection, a broken one, or an unreadable reply
  Usage,       // a model or alias that the registry does not have
};

struct Error {
  ErrorKind kind = ErrorKind::Client;
  std::string message;
  ServerError server;  // filled for ErrorKind::Server only
};

template <class T>
using Result = base::Result<T, Error>;
using Status = base::Result<void, Error>;

inline constexpr std::string_view kMissingKeyMessage = "the record has no key value";
inline constexpr std::string_view kNoRowsMessage = "no row found";

}  // namespace cairn::orm
