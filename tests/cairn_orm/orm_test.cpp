// The ORM against the test database: the four operations on the posts
// table, key handling, the errors and their server fields, the pool under
// concurrent use and after lost connections.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <future>
#include <thread>
#include <tuple>
#include <vector>

#include "cairn/orm/orm.hpp"
#include "cairn/orm/registry.hpp"
#include "kept_plans.hpp"
#include "testkit.hpp"

namespace orm = cairn::orm;

namespace {

struct Posts {
  int64_t Id = 0;
  std::string Content;
  std::string Author;
};

// Maps onto a table that does not exist.
struct NoSuchTables {
  int64_t Id = 0;
  std::string Name;
};

// Maps onto orm_checks, whose constraints and trigger make the server
// report errors that fill the optional fields of its report.
struct OrmChecks {
  int64_t Id = 0;
  std::string Label;
  std::string Code;
};

// Maps onto orm_wides: more parameters than a statement once declared the
// types of, and integer (not bigint) columns beyond them.
struct OrmWides {
  int64_t Id = 0;
  int64_t A = 0;
  int64_t B = 0;
  int64_t C = 0;
  int64_t D = 0;
  int64_t E = 0;
  std::string Note;
  int64_t F = 0;
};

// Maps onto a table that one test creates after a first failed insert.
struct LateTables {
  int64_t Id = 0;
  std::string Note;
};

const std::string kApplication = "cairn_orm_test_" + std::to_string(::getpid());
constexpr size_t kMaxConnections = 4;

// Registers once per process, as a program does at start-up.
class OrmEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    // The tables of this suite, made once under a lock because the tests
    // of this file run as parallel processes.
    testkit::Sql(R"sql(
      do $$
      begin
        perform pg_advisory_xact_lock(730001);
        if to_regtype('orm_code') is null then
          create domain orm_code as text check (value <> 'forbidden');
        end if;
        create table if not exists orm_checks (
          id bigserial primary key,
          label text constraint orm_checks_label_not_bad check (label <> 'bad'),
          code orm_code);
        create or replace function orm_checks_guard() returns trigger language plpgsql as $f$
        begin
          if new.label = 'raise' then
            raise exception 'guard refused %', new.label
              using detail = 'the label is reserved', hint = 'choose another label',
                    errcode = 'P0001';
          elsif new.label = 'internal' then
            execute 'select no_such_column from orm_checks';
          end if;
          return new;
        end $f$;
        create table if not exists orm_wides (
          id bigserial primary key, a integer, b integer, c integer, d integer, e integer,
          note text, f integer);
        if not exists (select 1 from pg_trigger where tgname = 'orm_checks_guard') then
          create trigger orm_checks_guard before insert on orm_checks
            for each row execute function orm_checks_guard();
        end if;
      end $$;)sql");
    ASSERT_TRUE(orm::RegisterDriver("postgres", orm::DriverType::Postgres).ok());
    auto db = orm::RegisterDataBase("default", "postgres",
                                    testkit::Dsn() + " application_name=" + kApplication,
                                    orm::DataBaseOptions{kMaxConnections});
    ASSERT_TRUE(db.ok()) << db.error().message;
    ASSERT_TRUE(
        orm::RegisterModel<Posts>(
            "Posts", {{"Id", &Posts::Id}, {"Content", &Posts::Content}, {"Author", &Posts::Author}})
            .ok());
    ASSERT_TRUE(orm::RegisterModel<NoSuchTables>(
                    "NoSuchTables", {{"Id", &NoSuchTables::Id}, {"Name", &NoSuchTables::Name}})
                    .ok());
    ASSERT_TRUE(orm::RegisterModel<OrmChecks>("OrmChecks", {{"Id", &OrmChecks::Id},
                                                            {"Label", &OrmChecks::Label},
                                                            {"Code", &OrmChecks::Code}})
                    .ok());
    ASSERT_TRUE(orm::RegisterModel<OrmWides>("OrmWides", {{"Id", &OrmWides::Id},
                                                          {"A", &OrmWides::A},
                                                          {"B", &OrmWides::B},
                                                          {"C", &OrmWides::C},
                                                          {"D", &OrmWides::D},
                                                          {"E", &OrmWides::E},
                                                          {"Note", &OrmWides::Note},
                                                          {"F", &OrmWides::F}})
                    .ok());
    ASSERT_TRUE(orm::RegisterModel<LateTables>(
                    "LateTables", {{"Id", &LateTables::Id}, {"Note", &LateTables::Note}})
                    .ok());
  }
};

const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new OrmEnvironment);

std::string column(int64_t id, const std::string& name) {
  auto rows = testkit::Sql("select " + name + " from posts where id = " + std::to_string(id));
  return rows.empty() ? "<no row>" : rows[0];
}

int64_t sqlInsert(const std::string& values) {
  auto rows =
      testkit::Sql("insert into posts (content, author) values " + values + " returning id");
  return rows.empty() ? 0 : std::stoll(rows[0]);
}

// The key given is one the table's sequence never makes, so that a key read
// back cannot be it by chance.
TEST(Orm, InsertIgnoresTheKeyAndReadsBackTheGeneratedOne) {
  Posts p{-42, "hi", "ann"};
  auto id = orm::NewOrm().Insert(p);
  ASSERT_TRUE(id.ok()) << id.error().message;
  EXPECT_GT(*id, 0);
  EXPECT_EQ(p.Id, *id);
  EXPECT_EQ(column(*id, "content || '/' || author"), "hi/ann");

  Posts q{*id, "", ""};
  ASSERT_TRUE(orm::NewOrm().Read(q).ok());
  EXPECT_EQ(q.Content, "hi");
  EXPECT_EQ(q.Author, "ann");
}

TEST(Orm, TextsTravelByteForByteBothWays) {
  const std::string texts[] = {
      "",
      "it's \"quoted\"; drop table posts; --",
      "$1 $2 \\ backslash \\\\",
      "日本語 ünïcödé \xF0\x9F\x90\x98",
      "line\nfeed\ttab\r",
      std::string(100000, 'x'),
  };
  for (const auto& text : texts) {
    Posts p{0, text, text + "!"};
    auto id = orm::NewOrm().Insert(p);
    ASSERT_TRUE(id.ok()) << id.error().message;
    EXPECT_EQ(column(*id, "content"), text);
    Posts q{*id, "x", "y"};
    ASSERT_TRUE(orm::NewOrm().Read(q).ok());
    EXPECT_EQ(q.Content, text);
    EXPECT_EQ(q.Author, text + "!");
  }
  // A row written by another program's plain SQL reads back unchanged.
  const int64_t id = sqlInsert("(E'by \\\\ sql ''x''', 'bo')");
  Posts r{id, "", ""};
  ASSERT_TRUE(orm::NewOrm().Read(r).ok());
  EXPECT_EQ(r.Content, "by \\ sql 'x'");
  EXPECT_EQ(r.Author, "bo");
}

TEST(Orm, UpdateWritesEveryColumnButTheKey) {
  Posts p{0, "old", "ann"};
  ASSERT_TRUE(orm::NewOrm().Insert(p).ok());
  Posts change{p.Id, "new", ""};
  auto rows = orm::NewOrm().Update(change);
  ASSERT_TRUE(rows.ok()) << rows.error().message;
  EXPECT_EQ(*rows, 1);
  EXPECT_EQ(column(p.Id, "content"), "new");
  EXPECT_EQ(column(p.Id, "author is not null and author = ''"), "t") << "empty text, not NULL";

  Posts missing{p.Id + 1000000, "a", "b"};
  auto none = orm::NewOrm().Update(missing);
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, 0);
}

TEST(Orm, DeleteCountsRowsAndClearsTheKey) {
  Posts p{0, "bye", "ann"};
  ASSERT_TRUE(orm::NewOrm().Insert(p).ok());
  const int64_t id = p.Id;
  auto rows = orm::NewOrm().Delete(p);
  ASSERT_TRUE(rows.ok());
  EXPECT_EQ(*rows, 1);
  EXPECT_EQ(p.Id, 0);
  EXPECT_EQ(column(id, "id"), "<no row>");

  Posts again{id, "", ""};
  rows = orm::NewOrm().Delete(again);
  ASSERT_TRUE(rows.ok());
  EXPECT_EQ(*rows, 0);
  EXPECT_EQ(again.Id, id) << "no row deleted: the key stays";
}

TEST(Orm, ZeroKeyAndMissingRowErrorsCarryOnlyAMessage) {
  Posts zero{0, "keep", "me"};
  auto o = orm::NewOrm();
  const auto read = o.Read(zero);
  const auto update = o.Update(zero);
  const auto remove = o.Delete(zero);
  for (const orm::Error* e : {&read.error(), &update.error(), &remove.error()}) {
    EXPECT_EQ(e->kind, orm::ErrorKind::MissingKey);
    EXPECT_EQ(e->message, orm::kMissingKeyMessage);
    EXPECT_EQ(e->server.Code, "");
  }
  EXPECT_FALSE(read.ok());
  EXPECT_FALSE(update.ok());
  EXPECT_FALSE(remove.ok());
  EXPECT_EQ(zero.Content, "keep");

  for (const int64_t id : {int64_t{-5}, int64_t{9223372036854775807}}) {
    Posts p{id, "stays", "same"};
    const auto missing = o.Read(p);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().kind, orm::ErrorKind::NoRows);
    EXPECT_EQ(missing.error().message, orm::kNoRowsMessage);
    EXPECT_EQ(p.Id, id);
    EXPECT_EQ(p.Content, "stays");
    EXPECT_EQ(p.Author, "same");
  }
}

TEST(Orm, NullColumnsReadAsEmptyTexts) {
  const int64_t id = sqlInsert("('has', null)");
  Posts p{id, "x", "y"};
  ASSERT_TRUE(orm::NewOrm().Read(p).ok());
  EXPECT_EQ(p.Content, "has");
  EXPECT_EQ(p.Author, "");
}

// Each case makes the server report an error; the ORM carries every field
// of the report.
TEST(Orm, ServerErrorsCarryEveryReportField) {
  struct Case {
    std::string label;
    std::string code;
    std::vector<std::pair<std::string, std::string>> fields;  // name -> expected text
    std::vector<std::string> present;                         // names that must be filled
  };
  const Case cases[] = {
      {"bad",
       "23514",
       {{"Severity", "ERROR"},
        {"Schema", "public"},
        {"Table", "orm_checks"},
        {"Constraint", "orm_checks_label_not_bad"}},
       {"Message", "Detail", "File", "Line", "Routine"}},
      {"raise",
       "P0001",
       {{"Message", "guard refused raise"},
        {"Detail", "the label is reserved"},
        {"Hint", "choose another label"}},
       {"Where"}},
      {"internal",
       "42703",
       {{"InternalQuery", "select no_such_column from orm_checks"}, {"InternalPosition", "8"}},
       {"Where"}},
  };
  for (const Case& c : cases) {
    OrmChecks row{0, c.label, "fine"};
    const auto id = orm::NewOrm().Insert(row);
    ASSERT_FALSE(id.ok()) << c.label;
    const orm::Error& e = id.error();
    EXPECT_EQ(e.kind, orm::ErrorKind::Server) << e.message;
    EXPECT_EQ(e.server.Code, c.code) << c.label << ": " << e.message;
    EXPECT_EQ(row.Id, 0);
    const auto fields = e.server.Fields();
    auto value = [&](const std::string& name) {
      for (const auto& [n, v] : fields) {
        if (n == name) {
          return *v;
        }
      }
      return std::string("<unknown field>");
    };
    for (const auto& [name, text] : c.fields) {
      EXPECT_EQ(value(name), text) << c.label << " " << name;
    }
    for (const auto& name : c.present) {
      EXPECT_NE(value(name), "") << c.label << " " << name;
    }
  }

  OrmChecks domain{0, "ok", "forbidden"};
  const auto refused = orm::NewOrm().Insert(domain);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().server.Code, "23514");
  EXPECT_EQ(refused.error().server.DataTypeName, "orm_code");

  NoSuchTables nowhere{0, "x"};
  const auto missing = orm::NewOrm().Insert(nowhere);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().server.Code, "42P01");
  EXPECT_NE(missing.error().server.Position, "");
  EXPECT_NE(missing.error().message.find("no_such_tables"), std::string::npos);

  // A NUL byte cannot be stored in a text column: the server refuses the
  // whole text rather than the text being cut at the NUL.
  Posts nul{0, std::string("a\0b", 3), "ann"};
  const auto withNul = orm::NewOrm().Insert(nul);
  ASSERT_FALSE(withNul.ok());
  EXPECT_EQ(withNul.error().server.Code, "22021") << withNul.error().message;
}

TEST(Orm, StatementIsPreparedAgainAfterAFailedPrepare) {
  testkit::Sql("drop table if exists late_tables");
  LateTables early{0, "first"};
  auto first = orm::NewOrm().Insert(early);
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error().server.Code, "42P01");
  testkit::Sql("create table late_tables (id bigserial primary key, note text)");
  for (int i = 0; i < 3; ++i) {
    LateTables late{0, "n" + std::to_string(i)};
    auto id = orm::NewOrm().Insert(late);
    EXPECT_TRUE(id.ok()) << id.error().message;
  }
  testkit::Sql("drop table late_tables");
}

int connectionsOfThisProcess() {
  auto rows = testkit::Sql("select count(*) from pg_stat_activity where application_name = '" +
                           kApplication + "'");
  return rows.empty() ? -1 : std::stoi(rows[0]);
}

// Many threads, each with its own ORM objects (the first of them completing
// the registry), share the pool; it never opens more than its bound.
TEST(Orm, ConcurrentCallsShareTheBoundedPool) {
  constexpr int kThreads = 16;
  constexpr int kRounds = 25;
  std::atomic<int> failures{0};
  std::atomic<int> peak{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &failures] {
      for (int i = 0; i < kRounds; ++i) {
        Posts p{0, "c" + std::to_string(t), "r" + std::to_string(i)};
        auto o = orm::NewOrm();
        auto id = o.Insert(p);
        Posts q{p.Id, "", ""};
        auto read = o.Read(q);
        q.Content += "+";
        auto updated = o.Update(q);
        auto removed = o.Delete(q);
        if (!id.ok() || !read.ok() || q.Author != p.Author || !updated.ok() || *updated != 1 ||
            !removed.ok() || *removed != 1) {
          ++failures;
        }
      }
    });
  }
  std::thread watcher([&] {
    for (int i = 0; i < 20; ++i) {
      peak = std::max(peak.load(), connectionsOfThisProcess());
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  for (auto& t : threads) {
    t.join();
  }
  watcher.join();
  EXPECT_EQ(failures, 0);
  EXPECT_LE(peak, static_cast<int>(kMaxConnections));
  EXPECT_LE(connectionsOfThisProcess(), static_cast<int>(kMaxConnections));
}

// Connections that the server closed while they sat idle in the pool are
// replaced without the caller seeing an error.
TEST(Orm, PoolReplacesConnectionsTheServerClosed) {
  Posts p{0, "survivor", "ann"};
  ASSERT_TRUE(orm::NewOrm().Insert(p).ok());
  ASSERT_GE(connectionsOfThisProcess(), 1);
  testkit::Sql(
      "select pg_terminate_backend(pid, 5000) from pg_stat_activity"
      " where application_name = '" +
      kApplication + "'");
  ASSERT_EQ(connectionsOfThisProcess(), 0);
  Posts q{p.Id, "", ""};
  const auto read = orm::NewOrm().Read(q);
  ASSERT_TRUE(read.ok()) << read.error().message;
  EXPECT_EQ(q.Content, "survivor");
}

// An event loop on a thread of its own, as a server's.
class Loop {
 public:
  Loop() : work_(io_.get_executor()), thread_([this] { io_.run(); }) {}
  ~Loop() {
    work_.reset();
    io_.stop();
    thread_.join();
  }
  boost::asio::io_context& io() { return io_; }
  std::thread::id id() const { return thread_.get_id(); }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::thread thread_;
};

// Starts an asynchronous call and waits for its outcome, which must arrive
// on the loop's thread.
template <class R, class Start>
R await(Loop& loop, Start start) {
  std::promise<R> outcome;
  start(loop.io(), [&](R r) {
    EXPECT_EQ(std::this_thread::get_id(), loop.id());
    outcome.set_value(std::move(r));
  });
  return outcome.get_future().get();
}

using IdOutcome = orm::Result<int64_t>;

TEST(OrmOnLoop, TheFourOperationsChangeRowsAndRecordsAsTheBlockingOnes) {
  Loop loop;
  auto o = orm::NewOrm();
  Posts p{-42, "on", "loop"};
  const auto id =
      await<IdOutcome>(loop, [&](auto& io, auto done) { o.InsertOn(io, p, std::move(done)); });
  ASSERT_TRUE(id.ok()) << id.error().message;
  EXPECT_GT(*id, 0);  // not the -42 given
  EXPECT_EQ(p.Id, *id);
  EXPECT_EQ(column(*id, "content || '/' || author"), "on/loop");

  Posts q{*id, "", ""};
  const auto read =
      await<orm::Status>(loop, [&](auto& io, auto done) { o.ReadOn(io, q, std::move(done)); });
  ASSERT_TRUE(read.ok()) << read.error().message;
  EXPECT_EQ(q.Content, "on");
  EXPECT_EQ(q.Author, "loop");

  q.Content = "changed";
  auto rows =
      await<IdOutcome>(loop, [&](auto& io, auto done) { o.UpdateOn(io, q, std::move(done)); });
  ASSERT_TRUE(rows.ok()) << rows.error().message;
  EXPECT_EQ(*rows, 1);
  EXPECT_EQ(column(*id, "content"), "changed");

  rows = await<IdOutcome>(loop, [&](auto& io, auto done) { o.DeleteOn(io, q, std::move(done)); });
  ASSERT_TRUE(rows.ok()) << rows.error().message;
  EXPECT_EQ(*rows, 1);
  EXPECT_EQ(q.Id, 0);
  EXPECT_EQ(column(*id, "id"), "<no row>");

  Posts gone{*id, "", ""};
  rows =
      await<IdOutcome>(loop, [&](auto& io, auto done) { o.UpdateOn(io, gone, std::move(done)); });
  EXPECT_EQ(rows.ok() ? *rows : -1, 0);
  rows =
      await<IdOutcome>(loop, [&](auto& io, auto done) { o.DeleteOn(io, gone, std::move(done)); });
  EXPECT_EQ(rows.ok() ? *rows : -1, 0);
  EXPECT_EQ(gone.Id, *id) << "no row deleted: the key stays";
}

// Integers travel as bigints into integer columns: every parameter of a
// statement is declared, however many it has, in both forms.
TEST(OrmOnLoop, ModelsWithManyColumnsWriteAndReadThemAll) {
  Loop loop;
  auto o = orm::NewOrm();
  OrmWides wide{0, 1, -2, 3, -4, 5, "six", 7};
  const auto id = o.Insert(wide);
  ASSERT_TRUE(id.ok()) << id.error().message;
  EXPECT_EQ(
      testkit::Sql("select concat_ws(',', a, b, c, d, e, note, f) from orm_wides where id = " +
                   std::to_string(*id))[0],
      "1,-2,3,-4,5,six,7");

  OrmWides changed{*id, 10, 20, 30, 40, -50, "sixty", -70};
  const auto rows = await<IdOutcome>(
      loop, [&](auto& io, auto done) { o.UpdateOn(io, changed, std::move(done)); });
  ASSERT_TRUE(rows.ok()) << rows.error().message;
  EXPECT_EQ(*rows, 1);

  OrmWides onLoop{0, 8, 9, 10, 11, 12, "thirteen", 14};
  const auto second =
      await<IdOutcome>(loop, [&](auto& io, auto done) { o.InsertOn(io, onLoop, std::move(done)); });
  ASSERT_TRUE(second.ok()) << second.error().message;

  OrmWides back{*id, 0, 0, 0, 0, 0, "", 0};
  ASSERT_TRUE(o.Read(back).ok());
  EXPECT_EQ(std::tie(back.A, back.B, back.C, back.D, back.E, back.Note, back.F),
            std::make_tuple(10, 20, 30, 40, -50, std::string("sixty"), -70));
  OrmWides secondBack{*second, 0, 0, 0, 0, 0, "", 0};
  const auto read = await<orm::Status>(
      loop, [&](auto& io, auto done) { o.ReadOn(io, secondBack, std::move(done)); });
  ASSERT_TRUE(read.ok()) << read.error().message;
  EXPECT_EQ(std::tie(secondBack.A, secondBack.E, secondBack.Note, secondBack.F),
            std::make_tuple(8, 12, std::string("thirteen"), 14));
}

// Reads given in one round of the loop go out gathered: each record gets
// what the blocking read gives it, a missing row, a NULL column and the
// same key twice included, with integer (not bigint) columns beside the key.
TEST(OrmOnLoop, ReadsOfOneRoundEachGetTheBlockingOutcome) {
  Loop loop;
  auto o = orm::NewOrm();
  std::vector<int64_t> keys;
  for (int64_t i = 1; i <= 3; ++i) {
    OrmWides wide{0, i, -i, 3, 4, 5, "note " + std::to_string(i), 7};
    const auto id = o.Insert(wide);
    ASSERT_TRUE(id.ok()) << id.error().message;
    keys.push_back(*id);
  }
  testkit::Sql("update orm_wides set note = NULL where id = " + std::to_string(keys[2]));
  keys.insert(keys.end(), {keys[1], keys[0] + 1000000, keys[1]});
  const auto said = [](const orm::Status& s, const OrmWides& w) {
    if (!s.ok()) {
      return "error " + std::to_string(static_cast<int>(s.error().kind)) + " " + s.error().message;
    }
    return std::to_string(w.Id) + "," + std::to_string(w.A) + "," + std::to_string(w.B) + "," +
           w.Note + "," + std::to_string(w.F);
  };
  std::vector<OrmWides> onLoop(keys.size());
  std::vector<std::promise<orm::Status>> outcomes(keys.size());
  boost::asio::post(loop.io(), [&] {
    for (size_t i = 0; i < keys.size(); ++i) {
      onLoop[i].Id = keys[i];
      o.ReadOn(loop.io(), onLoop[i],
               [&outcomes, i](orm::Status s) { outcomes[i].set_value(std::move(s)); });
    }
  });
  for (size_t i = 0; i < keys.size(); ++i) {
    const orm::Status got = outcomes[i].get_future().get();
    OrmWides blocking{keys[i], 0, 0, 0, 0, 0, "", 0};
    const orm::Status expected = o.Read(blocking);
    EXPECT_EQ(said(got, onLoop[i]), said(expected, blocking)) << "key " << keys[i];
  }
  EXPECT_EQ(said(orm::Status(), onLoop[0]), std::to_string(keys[0]) + ",1,-1,note 1,7");
}

// A model's statements are prepared once per connection and kept: those
// that find rows by key look them up through the primary key whatever the
// table held when they were planned; the insert reads no table.
TEST(Orm, KeptStatementsLookRowsUpThroughThePrimaryKey) {
  namespace detail = orm::detail;
  ASSERT_NE(detail::DefaultDataBase(), nullptr);  // completes the models' statements
  const detail::ModelInfo* model = detail::FindModel(typeid(Posts));
  ASSERT_NE(model, nullptr);
  for (const keptplans::TableState& state : keptplans::kStates) {
    auto table = keptplans::Table("qt_orm_plans_" + std::to_string(::getpid()), state);
    for (size_t kind = 0; kind < detail::kStatementKinds; ++kind) {
      const pg::Statement& st = model->statements[kind].pg;
      const std::string plan = keptplans::GenericPlan(table, st);
      if (kind == detail::kInsert) {
        EXPECT_EQ(plan.find("Scan"), std::string::npos) << state.name << ":\n" << plan;
      } else {
        EXPECT_TRUE(keptplans::LooksUpByPrimaryKey(plan)) << state.name << ", " << st.sql << ":\n"
                                                          << plan;
      }
    }
  }
}

TEST(OrmOnLoop, ErrorsAreTheBlockingFormsErrors) {
  Loop loop;
  auto o = orm::NewOrm();
  Posts zero{0, "keep", "me"};
  const orm::Error missingKeys[] = {
      await<orm::Status>(loop, [&](auto& io, auto done) { o.ReadOn(io, zero, std::move(done)); })
          .error(),
      await<IdOutcome>(loop, [&](auto& io, auto done) { o.UpdateOn(io, zero, std::move(done)); })
          .error(),
      await<IdOutcome>(loop, [&](auto& io, auto done) { o.DeleteOn(io, zero, std::move(done)); })
          .error(),
  };
  for (const orm::Error& e : missingKeys) {
    EXPECT_EQ(e.kind, orm::ErrorKind::MissingKey);
    EXPECT_EQ(e.message, orm::kMissingKeyMessage);
  }
  EXPECT_EQ(zero.Content, "keep");

  Posts absent{9223372036854775807, "stays", "same"};
  const auto noRow =
      await<orm::Status>(loop, [&](auto& io, auto done) { o.ReadOn(io, absent, std::move(done)); });
  ASSERT_FALSE(noRow.ok());
  EXPECT_EQ(noRow.error().kind, orm::ErrorKind::NoRows);
  EXPECT_EQ(noRow.error().message, orm::kNoRowsMessage);
  EXPECT_EQ(absent.Content, "stays");

  // A failed prepare: the server's whole report, as from the blocking form.
  NoSuchTables nowhere{0, "x"};
  const auto noTable = await<IdOutcome>(
      loop, [&](auto& io, auto done) { o.InsertOn(io, nowhere, std::move(done)); });
  ASSERT_FALSE(noTable.ok());
  EXPECT_EQ(noTable.error().kind, orm::ErrorKind::Server) << noTable.error().message;
  EXPECT_EQ(noTable.error().server.Code, "42P01");
  EXPECT_NE(noTable.error().server.Position, "");

  // Inserts given together commit together; the one the server refuses gets
  // its whole report and the others are written once each.
  OrmChecks rows[] = {{0, "one", "fine"},
                      {0, "bad", "fine"},
                      {0, "two", "fine"},
                      {0, "raise", "fine"},
                      {0, "three", "fine"}};
  std::vector<std::promise<IdOutcome>> outcomes(std::size(rows));
  boost::asio::post(loop.io(), [&] {
    for (size_t i = 0; i < std::size(rows); ++i) {
      o.InsertOn(loop.io(), rows[i],
                 [&outcomes, i](IdOutcome r) { outcomes[i].set_value(std::move(r)); });
    }
  });
  for (size_t i = 0; i < std::size(rows); ++i) {
    const IdOutcome r = outcomes[i].get_future().get();
    SCOPED_TRACE(rows[i].Label);
    if (rows[i].Label == "bad") {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().server.Code, "23514");
      EXPECT_EQ(r.error().server.Constraint, "orm_checks_label_not_bad");
      EXPECT_EQ(r.error().server.Table, "orm_checks");
      EXPECT_EQ(rows[i].Id, 0);
    } else if (rows[i].Label == "raise") {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().server.Code, "P0001");
      EXPECT_EQ(r.error().server.Detail, "the label is reserved");
      EXPECT_EQ(r.error().server.Hint, "choose another label");
    } else {
      ASSERT_TRUE(r.ok()) << r.error().message;
      EXPECT_EQ(rows[i].Id, *r);
      EXPECT_EQ(testkit::Sql("select count(*) from orm_checks where id = " + std::to_string(*r))[0],
                "1");
    }
  }
}

}  // namespace
