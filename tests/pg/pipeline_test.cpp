// Statements run on an event loop against the test PostgreSQL: batches of
// reads, writes each in a transaction of their own, broken connections, the
// bound on connections.
#include <arpa/inet.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <set>
#include <thread>

#include "loop_kit.hpp"
#include "pg/pool.hpp"
#include "testkit.hpp"

namespace {

using namespace std::chrono_literals;
using loopkit::Int8;
using loopkit::Replies;
using loopkit::Settings;

using loopkit::kOneInt8;

const pg::Statement kTwice{"t_twice", "select $1::int8 * 2", kOneInt8, 0, pg::Sharing::kReads};
const pg::Statement kDivide{"t_divide", "select 1000 / $1::int8", kOneInt8, 1, pg::Sharing::kReads};
const pg::Statement kBackendPid{"", "select pg_backend_pid()", {}, 0, pg::Sharing::kAlone};

std::string testDsn() {
  const char* dsn = std::getenv("QT_TEST_DSN");
  return dsn != nullptr ? dsn : "";
}

#define REQUIRE_TEST_DB()                                    \
  do {                                                       \
    if (testDsn().empty()) {                                 \
      FAIL() << "QT_TEST_DSN must name the test PostgreSQL"; \
    }                                                        \
  } while (0)

// A name of this test process's own, for tables and application_name.
std::string ownName(const char* what) {
  return std::string("qt_pipe_") + what + "_" + std::to_string(::getpid());
}

// A blocking connection of the test's own, beside the pipeline's.
class Side {
 public:
  Side() : conn_(PQconnectdb(testDsn().c_str()), &PQfinish) {
    EXPECT_EQ(PQstatus(conn_.get()), CONNECTION_OK) << PQerrorMessage(conn_.get());
    PQsetNoticeProcessor(
        conn_.get(), [](void*, const char*) {}, nullptr);
  }
  // The first value of the first row ("" for none); fails the test on error.
  std::string Query(const std::string& sql) {
    pg::Result r(PQexec(conn_.get(), sql.c_str()));
    const auto status = PQresultStatus(r.get());
    EXPECT_TRUE(status == PGRES_TUPLES_OK || status == PGRES_COMMAND_OK)
        << sql << ": " << PQresultErrorMessage(r.get());
    return status == PGRES_TUPLES_OK && PQntuples(r.get()) > 0 ? PQgetvalue(r.get(), 0, 0) : "";
  }
  // Waits until `condition` (a boolean query) holds.
  bool WaitFor(const std::string& condition) {
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < until) {
      if (Query("select (" + condition + ")::text") == "true") {
        return true;
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

 private:
  std::unique_ptr<PGconn, decltype(&PQfinish)> conn_;
};

TEST(PipelineReads, ManyConcurrentReadsAreEachAnsweredWithTheirOwnRow) {
  REQUIRE_TEST_DB();
  boost::asio::io_context io;
  const auto settings = Settings(testDsn(), 4);
  Replies replies(io);
  // One round's worth, then more given from the replies of the first ones.
  constexpr int64_t kFirst = 300;
  for (int64_t i = 0; i < kFirst; ++i) {
    replies.Run(settings, kTwice, Int8(i));
  }
  std::vector<size_t> second;
  for (int64_t i = 0; i < 20; ++i) {
    pg::RunOnLoop(io, settings, kTwice, Int8(-i), [&, i](base::Result<pg::Result> r) {
      EXPECT_EQ(loopkit::Text(r), std::to_string(-2 * i));
      second.push_back(replies.Run(settings, kTwice, Int8(1000 + i)));
    });
  }
  for (int spins = 0; spins < 200 && second.size() < 20; ++spins) {
    replies.Wait(100ms);
  }
  ASSERT_TRUE(replies.Wait());
  ASSERT_EQ(second.size(), 20U);
  for (int64_t i = 0; i < kFirst; ++i) {
    EXPECT_EQ(replies[static_cast<size_t>(i)], std::to_string(2 * i));
  }
  std::set<std::string> late;
  for (size_t at : second) {
    late.insert(replies[at]);
  }
  EXPECT_EQ(late.size(), 20U);
  EXPECT_LE(settings.budget->open.load(), 4U);
}

TEST(PipelineReads, StatementsFromManyThreadsRepliesOnTheLoop) {
  REQUIRE_TEST_DB();
  const auto settings = Settings(testDsn(), 3);
  constexpr int kEach = 100;
  const auto wrong = loopkit::WrongRepliesFromThreads(
      6, kEach, [&](boost::asio::io_context& io, int t, int i, const loopkit::Settle& settle) {
        const int64_t n = t * kEach + i;
        pg::RunOnLoop(io, settings, kTwice, Int8(n), [&, n](base::Result<pg::Result> r) {
          settle(loopkit::Text(r) == std::to_string(2 * n) &&
                 io.get_executor().running_in_this_thread());
        });
      });
  EXPECT_EQ(wrong, 0);
}

TEST(PipelineReads, AFailingReadFailsOnlyItselfInItsBatch) {
  REQUIRE_TEST_DB();
  boost::asio::io_context io;
  const auto settings = Settings(testDsn(), 1);
  Replies replies(io);
  // The first round also prepares the statement in the same batch; the
  // second runs it prepared.
  for (int round = 0; round < 2; ++round) {
    const size_t first = replies.size();
    for (int64_t d : {1, 2, 0, 4, 5, 0, 8, 10}) {
      replies.Run(settings, kDivide, Int8(d));
      replies.Run(settings, kTwice, Int8(d));
    }
    ASSERT_TRUE(replies.Wait());
    const char* expected[] = {"1000", "2",  "500", "4", "",    "0",  "250", "8",
                              "200",  "10", "",    "0", "125", "16", "100", "20"};
    for (size_t i = 0; i < 16; ++i) {
      if (expected[i][0] == '\0') {
        EXPECT_NE(replies[first + i].find("division by zero"), std::string::npos)
            << round << " #" << i << ": " << replies[first + i];
      } else {
        EXPECT_EQ(replies[first + i], expected[i]) << round << " #" << i;
      }
    }
  }
}

// A table of the test's own that the writes go to.
// A statement declares the types of all its parameters, however many: each
// one reaches the server as the bigint it was declared, which nothing in
// the text would make the server infer. On the loop and on a pooled
// connection, named (prepared once, then reused) and unnamed.
TEST(PipelineStatements, EveryParameterTypeIsDeclaredHoweverMany) {
  REQUIRE_TEST_DB();
  boost::asio::io_context io;
  const auto settings = Settings(testDsn());
  pg::Pool pool(testDsn(), 1);
  for (const size_t count : {1U, 5U, 12U}) {
    SCOPED_TRACE(count);
    std::string sql = "select concat_ws(', '";
    std::string expected;
    pg::Params params;
    for (size_t i = 1; i <= count; ++i) {
      const std::string p = "$" + std::to_string(i);
      sql.append(", pg_typeof(").append(p).append(")::text || ':' || ").append(p).append("::text");
      const int64_t n = static_cast<int64_t>(i) * 10000000000;  // beyond 32 bits
      params.Int8(n);
      expected += (i == 1 ? "bigint:" : ", bigint:") + std::to_string(n);
    }
    sql += ")";
    const std::vector<pg::Type> types(count, pg::Type::kInt8);
    const std::string name = "t_sum_" + std::to_string(count);
    for (const char* statementName : {name.c_str(), ""}) {
      const pg::Statement st{statementName, sql.c_str(), types, count, pg::Sharing::kAlone};
      Replies replies(io);
      const size_t first = replies.Run(settings, st, params);
      const size_t again = replies.Run(settings, st, params);
      ASSERT_TRUE(replies.Wait());
      EXPECT_EQ(replies[first], expected);
      EXPECT_EQ(replies[again], expected);

      auto lease = pool.Acquire();
      ASSERT_TRUE(lease.ok()) << lease.error().message;
      for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(loopkit::Text(lease->Exec(st, params)), expected) << round;
      }
    }
  }
}

class PipelineWrites : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_TEST_DB();
    table_ = ownName("writes");
    side_.Query("drop table if exists " + table_);
    side_.Query("create table " + table_ + " (n int8 primary key, note text)");
    insertSql_ = "insert into " + table_ + " (n, note) values ($1, $2)";
    insert_ = pg::Statement{"t_insert", insertSql_.c_str(), loopkit::kInt8AndText, 0,
                            pg::Sharing::kAlone};
  }
  void TearDown() override {
    if (!table_.empty()) {
      side_.Query("drop table if exists " + table_);
    }
  }
  pg::Params row(int64_t n, std::string_view note) {
    pg::Params p;
    p.Int8(n);
    p.Text(note);
    return p;
  }

  Side side_;
  std::string table_;
  std::string insertSql_;
  pg::Statement insert_{};
};

TEST_F(PipelineWrites, EachWriteCommitsOrFailsOnItsOwn) {
  const struct {
    int64_t n;
    std::string note;
    const char* refusal;  // nullptr: stored
  } cases[] = {
      {1, "one", nullptr},
      {2, "two", nullptr},
      {3, std::string("nul\0byte", 8), "invalid byte sequence"},
      {4, "four", nullptr},
      {4, "four again", "duplicate key"},
      {5, "five", nullptr},
  };
  // Alone, each has its own transaction; sharing a commit, a failure in
  // the group must not cost the others theirs.
  for (const auto sharing : {pg::Sharing::kAlone, pg::Sharing::kCommit}) {
    side_.Query("truncate " + table_);
    insert_.sharing = sharing;
    boost::asio::io_context io;
    const auto settings = Settings(testDsn(), 1);  // all on one connection, back to back
    Replies replies(io);
    for (const auto& c : cases) {
      replies.Run(settings, insert_, row(c.n, c.note));
    }
    ASSERT_TRUE(replies.Wait());
    for (size_t i = 0; i < std::size(cases); ++i) {
      if (cases[i].refusal == nullptr) {
        EXPECT_EQ(replies[i], "ok") << i;
      } else {
        EXPECT_NE(replies[i].find(cases[i].refusal), std::string::npos) << i << ": " << replies[i];
      }
    }
    EXPECT_EQ(side_.Query("select string_agg(n || ':' || note, ',' order by n) from " + table_),
              "1:one,2:two,4:four,5:five");
  }
}

TEST(PipelineConnections, ATerminatedConnectionFailsWhatIsInFlightThenRecovers) {
  REQUIRE_TEST_DB();
  const std::string app = ownName("terminated");
  boost::asio::io_context io;
  const auto settings = Settings(testDsn() + " application_name=" + app, 1);
  Replies replies(io);
  const size_t pid = replies.Run(settings, kBackendPid, {});
  ASSERT_TRUE(replies.Wait());
  const std::string firstPid = replies[pid];
  ASSERT_FALSE(firstPid.empty());

  const pg::Statement sleep{"", "select pg_sleep(30)::text", {}, 0, pg::Sharing::kAlone};
  const size_t slept = replies.Run(settings, sleep, {});
  const size_t read = replies.Run(settings, kTwice, Int8(4));
  std::thread killer([&] {
    Side side;
    EXPECT_TRUE(side.WaitFor("select count(*) = 1 from pg_stat_activity where pid = " + firstPid +
                             " and query like 'select pg_sleep%'"));
    EXPECT_EQ(side.Query("select pg_terminate_backend(" + firstPid + ")::text"), "true");
  });
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(replies.Wait());
  killer.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  EXPECT_EQ(replies[slept].rfind("unavailable: ", 0), 0U) << replies[slept];
  EXPECT_EQ(replies[read].rfind("unavailable: ", 0), 0U) << replies[read];

  const size_t again = replies.Run(settings, kBackendPid, {});
  const size_t reread = replies.Run(settings, kTwice, Int8(5));
  ASSERT_TRUE(replies.Wait());
  EXPECT_NE(replies[again], firstPid);  // a fresh connection
  EXPECT_FALSE(replies[again].empty());
  EXPECT_EQ(replies[again].find("error"), std::string::npos) << replies[again];
  EXPECT_EQ(replies[reread], "10");
  EXPECT_EQ(settings.budget->open.load(), 1U);
}

TEST(PipelineConnections, AnIdleConnectionTheServerClosedIsNotUsed) {
  REQUIRE_TEST_DB();
  const std::string app = ownName("idle-closed");
  boost::asio::io_context io;
  const auto settings = Settings(testDsn() + " application_name=" + app, 1);
  Replies replies(io);
  const size_t pid = replies.Run(settings, kBackendPid, {});
  ASSERT_TRUE(replies.Wait());
  const std::string firstPid = replies[pid];
  ASSERT_FALSE(firstPid.empty());

  Side side;
  EXPECT_EQ(side.Query("select pg_terminate_backend(" + firstPid + ")::text"), "true");
  EXPECT_TRUE(side.WaitFor("select count(*) = 0 from pg_stat_activity where pid = " + firstPid));
  const size_t read = replies.Run(settings, kTwice, Int8(6));
  ASSERT_TRUE(replies.Wait());
  EXPECT_EQ(replies[read], "12");  // on a fresh connection, not an error
  EXPECT_EQ(settings.budget->open.load(), 1U);
}

// A connection that carried a large statement (libpq's buffers grown to
// that size for as long as it lives) serves on while statements keep
// coming, and is closed once it has been idle for a moment; one that
// carried only small ones stays.
TEST(PipelineConnections, AConnectionThatCarriedALargeStatementIsClosedOnceIdle) {
  REQUIRE_TEST_DB();
  boost::asio::io_context io;
  const auto settings = Settings(testDsn(), 1);
  Replies replies(io);
  static constexpr pg::Type kOneText[] = {pg::Type::kText};
  const pg::Statement length{"", "select length($1::text)", kOneText, 0, pg::Sharing::kAlone};
  const auto backend = [&] {
    const size_t pid = replies.Run(settings, kBackendPid, {});
    EXPECT_TRUE(replies.Wait());
    return replies[pid];
  };
  const auto lengthOf = [&](size_t bytes) {
    pg::Params params;
    params.Text(std::string(bytes, 'p'));
    const size_t i = replies.Run(settings, length, std::move(params));
    EXPECT_TRUE(replies.Wait());
    return replies[i];
  };
  // Runs the loop until the pipeline has no connection open, 10 s at most.
  const auto closes = [&] {
    io.restart();
    auto guard = boost::asio::make_work_guard(io);
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (settings.budget->open.load() > 0 && std::chrono::steady_clock::now() < until) {
      io.run_one_for(50ms);
    }
    return settings.budget->open.load() == 0;
  };
  const std::string first = backend();
  EXPECT_EQ(lengthOf(1000), "1000");
  EXPECT_EQ(backend(), first);
  EXPECT_EQ(lengthOf(size_t{1} << 20), "1048576");
  EXPECT_EQ(backend(), first) << "a statement right after the large one opened a connection";
  EXPECT_TRUE(closes()) << "the connection that carried the large statement stayed open";
  EXPECT_NE(backend(), first);
  EXPECT_EQ(settings.budget->open.load(), 1U);
}

TEST(PipelineConnections, ASecondHostIsTriedWhenTheFirstRefuses) {
  REQUIRE_TEST_DB();
  const char* port = std::getenv("QT_TEST_PGPORT");
  ASSERT_NE(port, nullptr);
  const std::string refusing = std::to_string(testkit::FreePort());
  boost::asio::io_context io;
  const auto settings =
      Settings(testDsn() + " host=127.0.0.1,127.0.0.1 port=" + refusing + "," + port, 1);
  Replies replies(io);
  const size_t read = replies.Run(settings, kTwice, Int8(21));
  ASSERT_TRUE(replies.Wait(10s));
  EXPECT_EQ(replies[read], "42");
}

// A loopback port that takes connections (the kernel's backlog) and never
// answers on them: a host that went silent.
class SilentPort {
 public:
  SilentPort() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    EXPECT_TRUE(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                ::listen(fd_, 64) == 0 &&
                ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0);
    port_ = ntohs(addr.sin_port);
  }
  ~SilentPort() { ::close(fd_); }
  SilentPort(const SilentPort&) = delete;
  SilentPort& operator=(const SilentPort&) = delete;
  std::string Port() const { return std::to_string(port_); }

 private:
  int fd_;
  int port_ = 0;
};

// Each host has a connect_timeout of its own: a silent first host costs the
// new connections one time-out, then the second is tried; once it has let
// a connect time out it is tried last, so the next new connections cost
// nothing.
TEST(PipelineConnections, ASilentFirstHostCostsOneConnectTimeoutThenIsTriedLast) {
  REQUIRE_TEST_DB();
  const char* port = std::getenv("QT_TEST_PGPORT");
  ASSERT_NE(port, nullptr);
  SilentPort silent;
  boost::asio::io_context io;
  const auto settings = Settings(testDsn() + " host=127.0.0.1,127.0.0.1 port=" + silent.Port() +
                                     "," + port + " connect_timeout=2",
                                 2);
  Replies replies(io);
  const pg::Statement sleepy{"", "select $1::int8 from pg_sleep(0.5)", kOneInt8, 0,
                             pg::Sharing::kAlone};
  for (int round = 0; round < 2; ++round) {
    // Two at once: the second opens a connection of its own.
    const auto start = std::chrono::steady_clock::now();
    const size_t first = replies.Run(settings, sleepy, Int8(1));
    const size_t second = replies.Run(settings, sleepy, Int8(2));
    ASSERT_TRUE(replies.Wait(20s));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(replies[first], "1");
    EXPECT_EQ(replies[second], "2");
    if (round == 0) {
      EXPECT_GE(took, 2s);
      EXPECT_LT(took, 4s);  // one time-out, not one per host nor the whole connect's
    } else {
      EXPECT_LT(took, 1500ms);  // the silent host tried last, the other answered first
    }
    EXPECT_EQ(settings.budget->open.load(), 2U);
    if (round == 0) {
      Side side;  // the next round needs new connections again
      side.Query(
          "select count(pg_terminate_backend(pid)) from pg_stat_activity where pid <> "
          "pg_backend_pid() and query like 'select $1::int8 from pg_sleep%'");
      std::this_thread::sleep_for(200ms);
    }
  }
}

TEST(PipelineConnections, AVanishedNamedStatementFailsOnceThenIsPreparedAgain) {
  REQUIRE_TEST_DB();
  boost::asio::io_context io;
  const auto settings = Settings(testDsn(), 1);
  Replies replies(io);
  const pg::Statement deallocate{"", "deallocate all", {}, 0, pg::Sharing::kAlone};
  const size_t before = replies.Run(settings, kTwice, Int8(1));
  ASSERT_TRUE(replies.Wait());
  EXPECT_EQ(replies[before], "2");
  const size_t dropped = replies.Run(settings, deallocate, {});
  ASSERT_TRUE(replies.Wait());
  EXPECT_EQ(replies[dropped], "ok");
  const size_t vanished = replies.Run(settings, kTwice, Int8(2));
  ASSERT_TRUE(replies.Wait());
  EXPECT_NE(replies[vanished].find("does not exist"), std::string::npos) << replies[vanished];
  const size_t again = replies.Run(settings, kTwice, Int8(3));
  ASSERT_TRUE(replies.Wait());
  EXPECT_EQ(replies[again], "6");
}

TEST(PipelineConnections, BusyLoopOpensNoMoreThanTheBound) {
  REQUIRE_TEST_DB();
  const std::string app = ownName("bound");
  boost::asio::io_context io;
  const auto settings = Settings(testDsn() + " application_name=" + app, 2);
  const std::string countSql =
      "select (select count(*) from pg_stat_activity where application_name = '" + app +
      "') from pg_sleep(0.02)";
  const pg::Statement count{"t_count", countSql.c_str(), {}, 2, pg::Sharing::kAlone};
  std::vector<std::string> counts;
  size_t peakBudget = 0;
  for (int i = 0; i < 24; ++i) {
    pg::RunOnLoop(io, settings, count, {}, [&](base::Result<pg::Result> r) {
      counts.push_back(loopkit::Text(r));
      peakBudget = std::max(peakBudget, settings.budget->open.load());
    });
  }
  auto guard = boost::asio::make_work_guard(io);
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (counts.size() < 24 && std::chrono::steady_clock::now() < until) {
    io.run_one_for(50ms);
  }
  ASSERT_EQ(counts.size(), 24U);
  const std::set<std::string> seen(counts.begin(), counts.end());
  // Busy enough for a second connection, never a third.
  EXPECT_EQ(*seen.rbegin(), "2");
  EXPECT_TRUE(seen.count("1") + seen.count("2") == seen.size()) << *seen.begin();
  EXPECT_LE(peakBudget, 2U);
}

TEST(PipelineTeardown, DestroyingTheLoopMidStatementClosesItsConnections) {
  REQUIRE_TEST_DB();
  const std::string app = ownName("teardown");
  Side side;
  auto token = std::make_shared<int>(0);
  int ran = 0;
  const pg::Statement sleep{"", "select pg_sleep(30)::text", {}, 0, pg::Sharing::kAlone};
  const auto start = std::chrono::steady_clock::now();
  {
    boost::asio::io_context io;
    // The server notices a client gone even while it sleeps.
    const auto settings = Settings(testDsn() + " application_name=" + app +
                                       " options='-c client_connection_check_interval=50'",
                                   2);
    auto reply = [&ran, token](base::Result<pg::Result>) { ++ran; };
    pg::RunOnLoop(io, settings, sleep, {}, reply);
    pg::RunOnLoop(io, settings, kTwice, Int8(1), reply);
    // The loop runs until the read's answer came and the sleep is in flight.
    auto guard = boost::asio::make_work_guard(io);
    const std::string sleeping =
        "select count(*) = 1 from pg_stat_activity where application_name = '" + app +
        "' and query like 'select pg_sleep%'";
    const auto until = std::chrono::steady_clock::now() + 10s;
    bool inFlight = false;
    while (!(ran == 1 && inFlight) && std::chrono::steady_clock::now() < until) {
      io.run_for(10ms);
      inFlight = side.Query("select (" + sleeping + ")::text") == "true";
    }
    ASSERT_EQ(ran, 1);
    ASSERT_TRUE(inFlight);
    pg::RunOnLoop(io, settings, kTwice, Int8(2), reply);  // waits for the round's end
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(token.use_count(), 1);
  // The server sees the connections go (the sleeping one ends with it).
  EXPECT_TRUE(side.WaitFor("select count(*) = 0 from pg_stat_activity where application_name = '" +
                           app + "'"));
}

}  // namespace
