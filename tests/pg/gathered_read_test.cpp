// Reads by key that go out gathered: the reads of one round on a loop run
// as one statement, and each read gets what its own statement would have
// given it (rows, no rows, NULL columns, failures), whatever else shares
// its round, its statement failing or its connection breaking.
#include <libpq-fe.h>
#include <unistd.h>

#include <map>
#include <thread>

#include "loop_kit.hpp"

namespace {

using namespace std::chrono_literals;
using loopkit::Int8;
using loopkit::Settings;

constexpr pg::Type kInt8Array[] = {pg::Type::kInt8Array};

std::string testDsn() {
  const char* dsn = std::getenv("QT_TEST_DSN");
  return dsn != nullptr ? dsn : "";
}

// A reply in full: status, column names and every row with every value (a
// NULL told apart from an empty text), or the error or failure's message.
std::string Describe(const base::Result<pg::Result>& reply) {
  if (!reply) {
    return "error: " + reply.error().message;
  }
  const pg::Result& r = *reply;
  if (r.status() != pg::ResultStatus::kRows) {
    return "failed: " + pg::OneLine(r.ErrorMessage());
  }
  std::string out = "columns";
  for (int c = 0; c < r.Columns(); ++c) {
    out.append(" ").append(r.ColumnName(c));
  }
  for (int row = 0; row < r.Rows(); ++row) {
    out += "\nrow";
    for (int c = 0; c < r.Columns(); ++c) {
      out += r.IsNull(row, c) ? " NULL" : " '" + std::string(r.Value(row, c)) + "'";
    }
  }
  return out;
}

// Replies described in full, by the order the reads were given.
class Described {
 public:
  explicit Described(boost::asio::io_context& io) : io_(io) {}

  size_t Run(const pg::PipelineSettings& settings, const pg::Statement& st, pg::Params params) {
    const size_t i = texts_.size();
    texts_.emplace_back();
    pg::RunOnLoop(io_, settings, st, std::move(params),
                  [this, i](base::Result<pg::Result> r) { texts_[i] = Describe(r); });
    return i;
  }
  bool Wait() {
    io_.restart();
    auto guard = boost::asio::make_work_guard(io_);
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (!all() && std::chrono::steady_clock::now() < until) {
      io_.run_one_for(50ms);
    }
    return all();
  }
  const std::string& operator[](size_t i) const { return *texts_.at(i); }

 private:
  bool all() const {
    return std::all_of(texts_.begin(), texts_.end(), [](const auto& t) { return t.has_value(); });
  }
  boost::asio::io_context& io_;
  std::vector<std::optional<std::string>> texts_;
};

// A table of the test's own: rows with texts, a NULL in either column, an
// empty text, and an integer key that is not the first column.
class GatheredRead : public ::testing::Test {
 protected:
  void SetUp() override {
    if (testDsn().empty()) {
      GTEST_FAIL() << "QT_TEST_DSN must name the test PostgreSQL";
    }
    side_.reset(PQconnectdb(testDsn().c_str()));
    ASSERT_EQ(PQstatus(side_.get()), CONNECTION_OK) << PQerrorMessage(side_.get());
    exec("set client_min_messages = warning");
    exec("drop table if exists " + table_);
    exec("create table " + table_ + " (note text, id int8 primary key, author text)");
    exec("insert into " + table_ +
         " values ('one', 1, 'ann'), (NULL, 2, 'bob'), ('three', 3, NULL), ('', 4, ''),"
         " ('big', 9000000000, 'cy'), ('minus', -7, 'dee')");
    sql_ = {"select note, id, author from " + table_ + " where id = $1",
            "select note, id, author from " + table_ + " where id = any($1::int8[])",
            // Fails for the key 2 alone, and so for any gathered read with it.
            "select note, id, author from " + table_ + " where id = $1 and 1 / (id - 2) <> 7",
            "select note, id, author from " + table_ +
                " where id = any($1::int8[]) and 1 / (id - 2) <> 7",
            "select note, id, author from " + table_ + " where id = any($1::int8[]) and nope",
            "select t.note, t.id, t.author from " + table_ +
                " t, pg_sleep(30) where t.id = any($1::int8[])",
            // One lookup per element of the array: a key there twice would
            // give its rows twice.
            "select t.note, t.id, t.author from unnest($1::int8[]) as k(id)"
            " cross join lateral (select * from " +
                table_ + " where id = k.id offset 0) as t"};
  }
  void TearDown() override {
    if (side_ && PQstatus(side_.get()) == CONNECTION_OK) {
      exec("drop table if exists " + table_);
    }
  }
  void exec(const std::string& sql) {
    pg::Result r(PQexec(side_.get(), sql.c_str()));
    const auto status = PQresultStatus(r.get());
    ASSERT_TRUE(status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK)
        << sql << ": " << PQresultErrorMessage(r.get());
  }
  std::string query(const std::string& sql) {
    pg::Result r(PQexec(side_.get(), sql.c_str()));
    return PQntuples(r.get()) > 0 ? PQgetvalue(r.get(), 0, 0) : "";
  }

  // The read by key, with `gatheredSql` as its gathered form.
  pg::Statement byKey(const std::string& single, const std::string& gatheredSql, size_t slot) {
    gathered_.push_back(std::make_unique<pg::Statement>(pg::Statement{
        "t_gathered", gatheredSql.c_str(), kInt8Array, slot + 1, pg::Sharing::kReads}));
    return {"t_by_key", single.c_str(),      loopkit::kOneInt8,
            slot,       pg::Sharing::kReads, gathered_.back().get(),
            1};
  }

  // What each key's read gets when it runs alone, in a round of its own.
  std::vector<std::string> alone(const pg::Statement& st, const std::vector<int64_t>& keys) {
    boost::asio::io_context io;
    const auto settings = Settings(testDsn());
    Described replies(io);
    std::vector<std::string> out;
    for (const int64_t key : keys) {
      const size_t i = replies.Run(settings, st, Int8(key));
      EXPECT_TRUE(replies.Wait());
      out.push_back(replies[i]);
    }
    return out;
  }

  const std::string table_ = "qt_gathered_" + std::to_string(::getpid());
  std::unique_ptr<PGconn, decltype(&PQfinish)> side_{nullptr, &PQfinish};
  std::vector<std::string> sql_;
  std::vector<std::unique_ptr<pg::Statement>> gathered_;
};

// Found, missing, NULL columns, an empty text, duplicates, keys beyond 32
// bits and below zero.
const std::vector<int64_t> kKeys = {1, 2, 99, 3, 1, 4, 9000000000, -7, 0, 2, 3};

// The gathered form as one set of keys, and as one lookup per key.
TEST_F(GatheredRead, EachReadOfARoundGetsWhatItGetsAlone) {
  for (const size_t gatheredSql : {1, 6}) {
    SCOPED_TRACE(sql_[gatheredSql]);
    const pg::Statement st = byKey(sql_[0], sql_[gatheredSql], 0);
    const auto expected = alone(st, kKeys);
    EXPECT_EQ(expected[0], "columns note id author\nrow 'one' '1' 'ann'");
    EXPECT_EQ(expected[1], "columns note id author\nrow NULL '2' 'bob'");
    EXPECT_EQ(expected[2], "columns note id author");

    boost::asio::io_context io;
    const auto settings = Settings(testDsn());
    Described replies(io);
    for (const int64_t key : kKeys) {
      replies.Run(settings, st, Int8(key));
    }
    ASSERT_TRUE(replies.Wait());
    for (size_t i = 0; i < kKeys.size(); ++i) {
      EXPECT_EQ(replies[i], expected[i]) << "key " << kKeys[i];
    }
    // They went out as the gathered statement alone: the read's own was
    // never prepared on the one connection.
    const pg::Statement prepared{
        "", "select string_agg(name, ',' order by name) from pg_prepared_statements", {}, 0};
    const size_t names = replies.Run(settings, prepared, {});
    ASSERT_TRUE(replies.Wait());
    EXPECT_EQ(replies[names], "columns string_agg\nrow 't_gathered'");
  }
}

// Other reads of the round, one failing before the gathered read and one
// after, leave each read its own outcome: a gathered read kept from running
// by a failure before it runs again.
TEST_F(GatheredRead, FailingReadsBesideItInTheRoundAffectNoOther) {
  const pg::Statement st = byKey(sql_[0], sql_[1], 0);
  const pg::Statement divide{"t_divide", "select 10 / $1::int8 as q", loopkit::kOneInt8, 2,
                             pg::Sharing::kReads};
  const auto expected = alone(st, kKeys);
  boost::asio::io_context io;
  const auto settings = Settings(testDsn());
  Described replies(io);
  for (int round = 0; round < 2; ++round) {  // the second with everything prepared
    SCOPED_TRACE(round);
    const size_t before = replies.Run(settings, divide, Int8(0));
    std::vector<size_t> reads;
    reads.reserve(kKeys.size());
    for (const int64_t key : kKeys) {
      reads.push_back(replies.Run(settings, st, Int8(key)));
    }
    const size_t after = replies.Run(settings, divide, Int8(0));
    const size_t fine = replies.Run(settings, divide, Int8(5));
    ASSERT_TRUE(replies.Wait());
    for (const size_t failing : {before, after}) {
      EXPECT_NE(replies[failing].find("failed: ERROR:  division by zero"), std::string::npos)
          << replies[failing];
    }
    EXPECT_EQ(replies[fine], "columns q\nrow '2'");
    for (size_t i = 0; i < kKeys.size(); ++i) {
      EXPECT_EQ(replies[reads[i]], expected[i]) << "key " << kKeys[i];
    }
  }
}

// When the gathered statement fails, at its prepare or at its execution
// because of one key, each read runs again on its own and gets its own
// statement's outcome: the rows of its key, or the failure of its own.
TEST_F(GatheredRead, AFailedGatheredStatementLeavesEachReadItsOwnOutcome) {
  struct Case {
    const char* name;
    size_t single;
    size_t gathered;
  };
  for (const Case& c : {Case{"refused at prepare", 0, 4}, Case{"fails for one key", 2, 3}}) {
    SCOPED_TRACE(c.name);
    const pg::Statement st = byKey(sql_[c.single], sql_[c.gathered], 0);
    const auto expected = alone(st, kKeys);
    boost::asio::io_context io;
    const auto settings = Settings(testDsn());
    Described replies(io);
    for (const int64_t key : kKeys) {
      replies.Run(settings, st, Int8(key));
    }
    ASSERT_TRUE(replies.Wait());
    size_t failures = 0;
    for (size_t i = 0; i < kKeys.size(); ++i) {
      EXPECT_EQ(replies[i], expected[i]) << "key " << kKeys[i];
      failures += replies[i].rfind("failed: ", 0) == 0 ? 1 : 0;
    }
    EXPECT_EQ(failures, c.single == 2 ? 2U : 0U);
  }
}

// A round's replies each go as soon as they have run, with what they hold
// (a request's state), and a large row reaches each of its reads whole: a
// round of reads of one large post never holds a copy and a request's
// state for every read at once.
TEST_F(GatheredRead, EachReplyOfARoundGoesOnceItHasRunAndLargeRowsReachEveryRead) {
  constexpr size_t kLarge = size_t{200} * 1024;
  exec("insert into " + table_ + " values (repeat('n', " + std::to_string(kLarge) + "), 5, 'eve')");
  const pg::Statement st = byKey(sql_[0], sql_[1], 0);
  boost::asio::io_context io;
  const auto settings = Settings(testDsn());
  constexpr int kReads = 8;
  std::weak_ptr<int> previous;
  int ran = 0;
  int whole = 0;
  int earlierStillHeld = 0;
  for (int i = 0; i < kReads; ++i) {
    const int64_t key = i % 4 == 3 ? 1 : 5;
    pg::RunOnLoop(io, settings, st, Int8(key),
                  [&, key, held = std::make_shared<int>(i)](base::Result<pg::Result> r) {
                    earlierStillHeld += previous.expired() ? 0 : 1;
                    previous = held;
                    ++ran;
                    const bool right = r && r->Rows() == 1 &&
                                       (key == 1 ? r->Value(0, 0) == "one"
                                                 : r->Value(0, 0) == std::string(kLarge, 'n'));
                    whole += right ? 1 : 0;
                  });
  }
  auto guard = boost::asio::make_work_guard(io);
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (ran < kReads && std::chrono::steady_clock::now() < until) {
    io.run_one_for(50ms);
  }
  ASSERT_EQ(ran, kReads);
  EXPECT_EQ(whole, kReads);
  EXPECT_EQ(earlierStillHeld, 0) << "replies of the round were kept until its last had run";
}

// More reads in one round than one gathered statement takes, from many
// threads at once: each gets the row of its own key.
TEST_F(GatheredRead, ManyReadsFromManyThreadsEachGetTheirOwnRow) {
  const pg::Statement st = byKey(sql_[0], sql_[1], 0);
  const std::map<int64_t, std::string> rowOf = {
      {1, "columns note id author\nrow 'one' '1' 'ann'"},
      {4, "columns note id author\nrow '' '4' ''"},
      {-7, "columns note id author\nrow 'minus' '-7' 'dee'"},
      {99, "columns note id author"}};
  const auto settings = Settings(testDsn(), 2);
  constexpr int kThreads = 6;
  constexpr int kEach = 200;
  const auto wrong = loopkit::WrongRepliesFromThreads(
      kThreads, kEach,
      [&](boost::asio::io_context& io, int t, int i, const loopkit::Settle& settle) {
        const int64_t key = std::next(rowOf.begin(), (t + i) % 4)->first;
        pg::RunOnLoop(io, settings, st, Int8(key), [&, key](base::Result<pg::Result> r) {
          settle(Describe(r) == rowOf.at(key));
        });
      });
  EXPECT_EQ(wrong, 0);
}

// A gathered read whose connection is lost fails each of its reads with
// the client's message, none with a success; the next round recovers.
TEST_F(GatheredRead, ALostConnectionFailsEachReadThenRecovers) {
  const std::string app = "qt_gathered_lost_" + std::to_string(::getpid());
  const pg::Statement st = byKey(sql_[0], sql_[5], 0);
  boost::asio::io_context io;
  const auto settings = Settings(testDsn() + " application_name=" + app);
  Described replies(io);
  std::vector<size_t> reads;
  for (const int64_t key : {1, 3, 1}) {
    reads.push_back(replies.Run(settings, st, Int8(key)));
  }
  std::thread killer([&] {
    std::unique_ptr<PGconn, decltype(&PQfinish)> side(PQconnectdb(testDsn().c_str()), &PQfinish);
    const std::string sleeping =
        "select pg_terminate_backend(pid)::text from pg_stat_activity"
        " where application_name = '" +
        app + "' and query like '%pg_sleep%'";
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < until) {
      pg::Result r(PQexec(side.get(), sleeping.c_str()));
      if (PQntuples(r.get()) > 0) {
        return;
      }
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "the gathered read never ran";
  });
  ASSERT_TRUE(replies.Wait());
  killer.join();
  for (const size_t i : reads) {
    EXPECT_EQ(replies[i].rfind("error: ", 0), 0U) << replies[i];
  }
  const size_t again = replies.Run(settings, st, Int8(4));
  ASSERT_TRUE(replies.Wait());
  EXPECT_EQ(replies[again], "columns note id author\nrow '' '4' ''");
}

}  // namespace
