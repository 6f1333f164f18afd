#pragma once
// The test database that the test command started, and raw SQL on it for
// what the store itself never does (writing NULL, counting rows).
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

inline std::string TestDsn() {
  const char* dsn = std::getenv("QT_TEST_DSN");
  return dsn != nullptr ? dsn : "";
}

inline int TestPgPort() {
  const char* port = std::getenv("QT_TEST_PGPORT");
  return port != nullptr ? std::atoi(port) : 0;
}

// The test DSN over TCP to 127.0.0.1:port (later keys override earlier ones).
inline std::string TcpDsn(int port) {
  return TestDsn() + " host=127.0.0.1 port=" + std::to_string(port);
}

// Fails the test (not skips it) when the database is not configured.
#define REQUIRE_TEST_DB()                                                       \
  do {                                                                          \
    if (TestDsn().empty() || TestPgPort() == 0) {                               \
      FAIL() << "QT_TEST_DSN and QT_TEST_PGPORT must name the test PostgreSQL"; \
    }                                                                           \
  } while (0)

class RawSql {
 public:
  RawSql() : conn_(PQconnectdb(TestDsn().c_str()), &PQfinish) {}
  bool ok() const { return PQstatus(conn_.get()) == CONNECTION_OK; }

  // Runs a statement with text parameters; the first column of the first
  // row, or nullopt for no row, NULL or an error.
  std::optional<std::string> Query(const char* sql, const std::vector<std::string>& params = {}) {
    std::vector<const char*> values;
    for (const auto& p : params) {
      values.push_back(p.c_str());
    }
    std::unique_ptr<PGresult, decltype(&PQclear)> r(
        PQexecParams(conn_.get(), sql, static_cast<int>(values.size()), nullptr, values.data(),
                     nullptr, nullptr, 0),
        &PQclear);
    const auto status = PQresultStatus(r.get());
    EXPECT_TRUE(status == PGRES_TUPLES_OK || status == PGRES_COMMAND_OK)
        << sql << ": " << PQresultErrorMessage(r.get());
    if (status != PGRES_TUPLES_OK || PQntuples(r.get()) == 0 || PQgetisnull(r.get(), 0, 0)) {
      return std::nullopt;
    }
    return std::string(PQgetvalue(r.get(), 0, 0));
  }

 private:
  std::unique_ptr<PGconn, decltype(&PQfinish)> conn_;
};
