// Fail-over of the post service's writes between two PostgreSQL servers
// named in one connection string with target_session_attrs=read-write, as a
// promoted standby and a demoted primary look to the client: one server
// dies with a write in flight, the other is read-only until it is
// "promoted" (default_transaction_read_only turned off), and later
// "demoted" again while the service holds a connection to it. No Patroni
// here: the test moves the roles itself.
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "post/data.hpp"
#include "testkit.hpp"

namespace {

using namespace std::chrono_literals;

// Runs a shell command (without single quotes) with the project's
// PostgreSQL helpers sourced.
int withPgHelpers(const std::string& command) {
  const std::string script =
      "ROOT=" + testkit::SourceDir() + "; . $ROOT/scripts/lib/pg.sh; " + command + " >&2";
  return std::system(("bash -c '" + script + "'").c_str());
}

// A PostgreSQL server of the test's own in a fresh directory, with the
// posts table, on a free port of the loopback address.
class Server {
 public:
  Server() : port_(testkit::FreePort()) {
    ::chmod(dir_.path().c_str(), 0755);  // the server's own account reaches its data
    started_ = Start();
  }
  ~Server() { (void)withPgHelpers("pg_stop " + data()); }
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  bool Start() { return withPgHelpers("pg_start " + data() + " " + std::to_string(port_)) == 0; }
  // Ends the server at once, as a crash would: its sessions get no goodbye.
  bool Crash() {
    return withPgHelpers("as_db_owner $PG_BIN/pg_ctl -D " + data() +
                         " -m immediate -w stop >/dev/null") == 0;
  }
  // Whether new transactions only read, as on a standby; sessions already
  // open take it too.
  void SetReadOnly(bool readOnly) {
    Sql(std::string("alter system set default_transaction_read_only = ") +
        (readOnly ? "on" : "off"));
    Sql("select pg_reload_conf()");
    // The server applies a reload in its own time: once a new session sees
    // the setting, the server has applied it and signalled every session,
    // which each apply it before their next statement.
    const std::string want = readOnly ? "on" : "off";
    for (int i = 0; i < 500 && Sql("show default_transaction_read_only") != want; ++i) {
      std::this_thread::sleep_for(10ms);
    }
    std::this_thread::sleep_for(100ms);
  }

  // The first column of the first row, or "error: ..." .
  std::string Sql(const std::string& statement) const {
    const std::unique_ptr<PGconn, decltype(&PQfinish)> conn(PQconnectdb(Dsn().c_str()), &PQfinish);
    const std::unique_ptr<PGresult, decltype(&PQclear)> r(PQexec(conn.get(), statement.c_str()),
                                                          &PQclear);
    const auto status = PQresultStatus(r.get());
    if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) {
      return std::string("error: ") + PQerrorMessage(conn.get());
    }
    return status == PGRES_TUPLES_OK && PQntuples(r.get()) > 0 ? PQgetvalue(r.get(), 0, 0) : "";
  }
  std::string Count(const std::string& content) const {
    return Sql("select count(*) from posts where content = '" + content + "'");
  }

  std::string Dsn() const {
    return "host=127.0.0.1 port=" + std::to_string(port_) +
           " user=quill dbname=quill sslmode=disable connect_timeout=2";
  }
  int port() const { return port_; }
  bool started() const { return started_; }

 private:
  std::string data() const { return dir_.path() + "/data"; }

  testkit::TempDir dir_;
  int port_;
  bool started_ = false;
};

std::string postBody(const std::string& content) {
  return R"({"content":")" + content + R"(","author":"failover"})";
}

class Failover : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(first_.started() && second_.started());
    second_.SetReadOnly(true);  // the standby
    testkit::ProcessOptions options;
    options.env["PORT"] = std::to_string(port_);
    // One event loop: the connections the test reasons about are its.
    options.env["QUILL_EVENT_LOOPS"] = "1";
    options.env["QUILL_DSN"] = dsn_;
    options.env["ADMIN_BIND"] = std::nullopt;
    service_ = std::make_unique<testkit::Process>(testkit::Binary("quill-mux"), options);
    ASSERT_TRUE(testkit::WaitForPort(port_)) << service_->Stderr();
  }

  int Post(const std::string& content) {
    return testkit::Fetch(port_, "POST", "/post", postBody(content)).status;
  }

  Server first_;
  Server second_;
  // Both servers, writes only where they are taken.
  const std::string dsn_ = "host=127.0.0.1,127.0.0.1 port=" + std::to_string(first_.port()) + "," +
                           std::to_string(second_.port()) +
                           " user=quill dbname=quill sslmode=disable connect_timeout=2"
                           " target_session_attrs=read-write";
  int port_ = testkit::FreePort();
  std::unique_ptr<testkit::Process> service_;
};

TEST_F(Failover, InFlightWritesFailAndWritesResumeOnThePromotedServer) {
  ASSERT_EQ(Post("before"), 200) << service_->Stderr();
  EXPECT_EQ(first_.Count("before"), "1");

  // A write held in flight on the primary by a lock, when the primary dies.
  const std::unique_ptr<PGconn, decltype(&PQfinish)> locker(PQconnectdb(first_.Dsn().c_str()),
                                                            &PQfinish);
  PQclear(PQexec(locker.get(), "begin; lock table posts in access exclusive mode"));
  int inFlight = -1;
  std::thread writer([&] { inFlight = Post("in flight"); });
  for (int i = 0; i < 200 && first_.Sql("select count(*) from pg_stat_activity where "
                                        "wait_event_type = 'Lock'") != "1";
       ++i) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(first_.Sql("select count(*) from pg_stat_activity where wait_event_type = 'Lock'"),
            "1");
  ASSERT_TRUE(first_.Crash());
  writer.join();
  EXPECT_NE(inFlight, 200);
  EXPECT_NE(inFlight, 0);  // answered, not left hanging

  // No server takes writes now: the survivor is still read-only.
  EXPECT_NE(Post("no primary"), 200);
  EXPECT_EQ(second_.Count("no primary"), "0");

  second_.SetReadOnly(false);  // promoted
  EXPECT_EQ(Post("after"), 200) << service_->Stderr();
  EXPECT_EQ(second_.Count("after"), "1");
  EXPECT_EQ(second_.Count("in flight"), "0");
  EXPECT_TRUE(service_->Running());

  // The old primary comes back, empty-handed for the write it never took.
  ASSERT_TRUE(first_.Start());
  EXPECT_EQ(first_.Count("in flight"), "0");
}

// A server the service is connected to turns read-only (a primary
// demoted): the write it refuses is answered with an error, that
// connection is dropped, and the next write finds the read-write server.
TEST_F(Failover, AWriteRefusedAsReadOnlyMovesTheServiceToTheReadWriteServer) {
  ASSERT_TRUE(first_.Crash());
  second_.SetReadOnly(false);
  ASSERT_EQ(Post("on second"), 200) << service_->Stderr();
  EXPECT_EQ(second_.Count("on second"), "1");

  ASSERT_TRUE(first_.Start());
  second_.SetReadOnly(true);
  EXPECT_NE(Post("refused"), 200);
  EXPECT_EQ(second_.Count("refused"), "0");
  EXPECT_EQ(Post("on first"), 200) << service_->Stderr();
  EXPECT_EQ(first_.Count("on first"), "1");
  EXPECT_EQ(Post("on first again"), 200);
  EXPECT_EQ(first_.Count("on first again"), "1");
}

// The same for the post store's blocking operations, whose pooled
// connection would otherwise go back to the pool and be picked again.
TEST_F(Failover, TheBlockingPoolDropsAConnectionRefusedAsReadOnly) {
  ASSERT_TRUE(first_.Crash());
  second_.SetReadOnly(false);
  auto db = post::Db::Open(dsn_, 4);
  ASSERT_TRUE(db.ok());
  post::Post onSecond{0, "blocking on second", "failover"};
  ASSERT_TRUE(onSecond.create(*db).ok());
  EXPECT_EQ(second_.Count("blocking on second"), "1");

  ASSERT_TRUE(first_.Start());
  second_.SetReadOnly(true);
  post::Post refused{0, "blocking refused", "failover"};
  const auto status = refused.create(*db);
  ASSERT_FALSE(status.ok());
  EXPECT_NE(status.error().message.find("read-only"), std::string::npos) << status.error().message;
  post::Post onFirst{0, "blocking on first", "failover"};
  EXPECT_TRUE(onFirst.create(*db).ok());
  EXPECT_EQ(first_.Count("blocking on first"), "1");
}

}  // namespace
