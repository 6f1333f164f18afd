#include "post/data.hpp"

#include <array>
#include <atomic>
#include <mutex>

#include "base/env.hpp"
#include "base/numbers.hpp"
#include "json/fields.hpp"
#include "pg/pipeline.hpp"
#include "post/pool.hpp"

namespace post {
namespace {

constexpr Oid kInt8Oid = 20;
constexpr Oid kTextOid = 25;

using pg::Statement;

constexpr Statement kRetrieve{
    "post_retrieve",    "select id, content, author from posts where id = $1", 1, {kInt8Oid}, 0,
    pg::Sharing::kReads};
constexpr Statement kUpdate{"post_update",
                            "update posts set content = $2, author = $3 where id = $1",
                            3,
                            {kInt8Oid, kTextOid, kTextOid},
                            1};
constexpr Statement kDelete{"post_delete", "delete from posts where id = $1", 1, {kInt8Oid}, 2};
// Prepared anew on every call as the unnamed statement, which the next
// unnamed prepare replaces: nothing of it outlives the connection's next use.
constexpr Statement kCreate{"", "insert into posts (content, author) values ($1, $2) returning id",
                            2,  {kTextOid, kTextOid},
                            0,  pg::Sharing::kCommit};

using pg::Params;

// The parameters of each statement, the same for the blocking and the
// event-loop forms.
Params idParams(int64_t id) {
  Params params;
  params.Int8(id);
  return params;
}

Params createParams(const Post& post) {
  Params params;
  params.Text(post.Content);
  params.Text(post.Author);
  return params;
}

Params updateParams(const Post& post) {
  Params params;
  params.Int8(post.Id);
  params.Text(post.Content);
  params.Text(post.Author);
  return params;
}

std::string trimEnd(const char* text) {
  std::string out(text != nullptr ? text : "");
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ' || out.back() == '\t')) {
    out.pop_back();
  }
  return out;
}

base::Error connectionError(PGconn* pg) {
  std::string message = trimEnd(PQerrorMessage(pg));
  return base::Error{message.empty() ? "lost the connection to the database" : message};
}

base::Error resultError(const PGresult* result) {
  std::string message = trimEnd(PQresultErrorMessage(result));
  return base::Error{message.empty()
                         ? std::string("unexpected result: ") + PQresStatus(PQresultStatus(result))
                         : message};
}

// Runs a statement on the leased connection and returns its result. When the
// statement is not prepared there yet (always, for the unnamed one), the
// prepare and the execution go out together in pipeline mode and cost one
// round trip.
base::Result<PgResult> run(Lease& lease, const Statement& st, const Params& params) {
  PGconn* pg = lease.pg();
  const bool named = st.name[0] != '\0';
  const auto values = params.pointers();
  if (named && lease.Prepared(st.slot)) {
    PgResult result(PQexecPrepared(pg, st.name, params.count(), values.data(), params.lengths(),
                                   params.formats(), 0));
    if (!result) {
      return connectionError(pg);
    }
    if (pg::StatementVanished(result.get())) {
      lease.SetPrepared(st.slot, false);  // prepared again on the next use
    }
    return result;
  }
  // A failure from here on leaves the connection in pipeline mode or busy;
  // the pool then closes it instead of reusing it.
  if (PQenterPipelineMode(pg) == 0 ||
      PQsendPrepare(pg, st.name, st.sql, st.paramCount, st.types) == 0 ||
      PQsendQueryPrepared(pg, st.name, params.count(), values.data(), params.lengths(),
                          params.formats(), 0) == 0 ||
      PQpipelineSync(pg) == 0) {
    return connectionError(pg);
  }
  // Results: the prepare's, a NULL, the execution's, a NULL, the sync.
  PgResult results[2];
  size_t query = 0;
  bool synced = false;
  int nullsInARow = 0;
  while (!synced) {
    PgResult result(PQgetResult(pg));
    if (!result) {
      if (PQstatus(pg) != CONNECTION_OK || ++nullsInARow > 1) {
        break;
      }
      ++query;
      continue;
    }
    nullsInARow = 0;
    if (PQresultStatus(result.get()) == PGRES_PIPELINE_SYNC) {
      synced = true;
    } else if (query < 2 && !results[query]) {
      results[query] = std::move(result);
    }
  }
  if (synced) {
    PQexitPipelineMode(pg);
  }
  if (!results[0]) {
    return connectionError(pg);
  }
  if (PQresultStatus(results[0].get()) != PGRES_COMMAND_OK) {
    return resultError(results[0].get());
  }
  if (named) {
    lease.SetPrepared(st.slot, true);
  }
  if (!results[1]) {
    return connectionError(pg);
  }
  return std::move(results[1]);
}

base::Error unexpectedShape() {
  return base::Error{"sql: unexpected number of columns"};
}

// A result that answers rows holds at least one row of `columns` columns;
// no row is the "no rows" error.
base::Status checkRow(const PGresult* r, int columns) {
  if (PQresultStatus(r) != PGRES_TUPLES_OK) {
    return resultError(r);
  }
  if (PQntuples(r) == 0) {
    return base::Error{std::string(kNoRows)};
  }
  if (PQnfields(r) != columns) {
    return unexpectedShape();
  }
  return {};
}

// A statement that returns no rows has succeeded.
base::Status checkCommand(const PGresult* r) {
  if (PQresultStatus(r) != PGRES_COMMAND_OK) {
    return resultError(r);
  }
  return {};
}

// Runs a statement on a connection of the pool.
base::Result<PgResult> runPooled(Db& db, const Statement& st, const Params& params) {
  auto lease = db.pool().Acquire();
  if (!lease) {
    return lease.error();
  }
  auto result = run(*lease, st, params);
  if (result && pg::RefusedAsReadOnly(result->get())) {
    lease->Discard();
  }
  return result;
}

// Runs a statement that returns no rows.
base::Status execute(Db& db, const Statement& st, const Params& params) {
  auto result = runPooled(db, st, params);
  if (!result) {
    return result.error();
  }
  return checkCommand(result->get());
}

base::Error scanError(int column, const char* name, const std::string& problem) {
  return base::Error{"sql: Scan error on column index " + std::to_string(column) + ", name \"" +
                     name + "\": " + problem};
}

base::Result<int64_t> readInt64(const PGresult* result, int column, const char* name) {
  if (PQgetisnull(result, 0, column) != 0) {
    return scanError(column, name, "converting NULL to int64 is unsupported");
  }
  const std::string_view text(PQgetvalue(result, 0, column),
                              static_cast<size_t>(PQgetlength(result, 0, column)));
  auto n = base::ParseInt64(text);
  if (!n) {
    return scanError(column, name, "converting \"" + std::string(text) + "\" to int64 failed");
  }
  return *n;
}

base::Result<std::string> readText(const PGresult* result, int column, const char* name) {
  if (PQgetisnull(result, 0, column) != 0) {
    return scanError(column, name, "converting NULL to string is unsupported");
  }
  return std::string(PQgetvalue(result, 0, column),
                     static_cast<size_t>(PQgetlength(result, 0, column)));
}

// Runs a statement that answers rows and returns its result once it holds
// at least one row of `columns` columns.
base::Result<PgResult> queryRow(Db& db, const Statement& st, const Params& params, int columns) {
  auto result = runPooled(db, st, params);
  if (!result) {
    return result.error();
  }
  if (auto row = checkRow(result->get(), columns); !row) {
    return row.error();
  }
  return std::move(*result);
}

// The post in the first row of a result of kRetrieve.
base::Result<Post> postOf(const PGresult* r) {
  auto rowId = readInt64(r, 0, "id");
  if (!rowId) {
    return rowId.error();
  }
  auto content = readText(r, 1, "content");
  if (!content) {
    return content.error();
  }
  auto author = readText(r, 2, "author");
  if (!author) {
    return author.error();
  }
  return Post{*rowId, std::move(*content), std::move(*author)};
}

// The process-wide handle. It is never destroyed: worker threads may still
// use it while the process exits, so it outlives them all.
std::atomic<Db*> processDb{nullptr};
std::mutex openMutex;  // serialises OpenDb

base::Result<Db*> theDb() {
  Db* db = processDb.load(std::memory_order_acquire);
  if (db == nullptr) {
    return base::Error{"the post store is not open"};
  }
  return db;
}

}  // namespace

base::Result<Post> retrieve(Db& db, int64_t id) {
  auto result = queryRow(db, kRetrieve, idParams(id), 3);
  if (!result) {
    return result.error();
  }
  return postOf(result->get());
}

base::Status Post::create(Db& db) {
  auto result = queryRow(db, kCreate, createParams(*this), 1);
  if (!result) {
    return result.error();
  }
  const PGresult* r = result->get();
  auto newId = readInt64(r, 0, "id");
  if (!newId) {
    return newId.error();
  }
  Id = *newId;
  return {};
}

base::Status Post::update(Db& db) const {
  return execute(db, kUpdate, updateParams(*this));
}

base::Status Post::Delete(Db& db) const {
  return execute(db, kDelete, idParams(Id));
}

base::Result<Post> retrieve(int64_t id) {
  auto db = theDb();
  if (!db) {
    return db.error();
  }
  return retrieve(**db, id);
}

base::Status Post::create() {
  auto db = theDb();
  return db ? create(**db) : base::Status(db.error());
}

base::Status Post::update() const {
  auto db = theDb();
  return db ? update(**db) : base::Status(db.error());
}

base::Status Post::Delete() const {
  auto db = theDb();
  return db ? Delete(**db) : base::Status(db.error());
}

namespace {

// Runs the statement on the loop's pipelined connections; `done` gets the
// result, or the error with the connection string's secrets masked.
void runOn(boost::asio::io_context& loop, Db& db, const Statement& st, pg::Params params,
           std::function<void(base::Result<PgResult>)> done) {
  pg::RunOnLoop(loop, db.pool().pipeline(), st, std::move(params),
                [&pool = db.pool(), done = std::move(done)](base::Result<PgResult> result) {
                  if (!result) {
                    done(base::Error{pool.Scrub(result.error().message)});
                  } else {
                    done(std::move(*result));
                  }
                });
}

void runCommandOn(boost::asio::io_context& loop, Db& db, const Statement& st, pg::Params params,
                  std::function<void(base::Status)> done) {
  runOn(loop, db, st, std::move(params), [done = std::move(done)](base::Result<PgResult> result) {
    done(result ? checkCommand(result->get()) : base::Status(result.error()));
  });
}

}  // namespace

void retrieveOn(boost::asio::io_context& loop, Db& db, int64_t id,
                std::function<void(base::Result<Post>)> done) {
  runOn(loop, db, kRetrieve, idParams(id), [done = std::move(done)](base::Result<PgResult> result) {
    if (!result) {
      done(result.error());
    } else if (auto row = checkRow(result->get(), 3); !row) {
      done(row.error());
    } else {
      done(postOf(result->get()));
    }
  });
}

void createOn(boost::asio::io_context& loop, Db& db, Post post,
              std::function<void(base::Result<Post>)> done) {
  Params params = createParams(post);
  runOn(loop, db, kCreate, std::move(params),
        [post = std::move(post), done = std::move(done)](base::Result<PgResult> result) mutable {
          if (!result) {
            done(result.error());
            return;
          }
          if (auto row = checkRow(result->get(), 1); !row) {
            done(row.error());
            return;
          }
          auto newId = readInt64(result->get(), 0, "id");
          if (!newId) {
            done(newId.error());
            return;
          }
          post.Id = *newId;
          done(std::move(post));
        });
}

void updateOn(boost::asio::io_context& loop, Db& db, const Post& post,
              std::function<void(base::Status)> done) {
  runCommandOn(loop, db, kUpdate, updateParams(post), std::move(done));
}

void DeleteOn(boost::asio::io_context& loop, Db& db, const Post& post,
              std::function<void(base::Status)> done) {
  runCommandOn(loop, db, kDelete, idParams(post.Id), std::move(done));
}

namespace {

// The process-wide handle, or `done` is told that the store is not open.
template <class Done>
Db* processDbOr(Done& done) {
  auto db = theDb();
  if (!db) {
    done(db.error());
    return nullptr;
  }
  return *db;
}

}  // namespace

void retrieveOn(boost::asio::io_context& loop, int64_t id,
                std::function<void(base::Result<Post>)> done) {
  if (Db* db = processDbOr(done)) {
    retrieveOn(loop, *db, id, std::move(done));
  }
}

void createOn(boost::asio::io_context& loop, Post post,
              std::function<void(base::Result<Post>)> done) {
  if (Db* db = processDbOr(done)) {
    createOn(loop, *db, std::move(post), std::move(done));
  }
}

void updateOn(boost::asio::io_context& loop, const Post& post,
              std::function<void(base::Status)> done) {
  if (Db* db = processDbOr(done)) {
    updateOn(loop, *db, post, std::move(done));
  }
}

void DeleteOn(boost::asio::io_context& loop, const Post& post,
              std::function<void(base::Status)> done) {
  if (Db* db = processDbOr(done)) {
    DeleteOn(loop, *db, post, std::move(done));
  }
}

base::Status OpenDb() {
  size_t poolSize = kDefaultPoolSize;
  if (auto text = base::GetEnv("QUILL_DB_POOL_SIZE"); text && !text->empty()) {
    auto n = base::ParseInt64(*text);
    if (!n || *n <= 0) {
      return base::Error{"QUILL_DB_POOL_SIZE must be a positive whole number, not \"" + *text +
                         "\""};
    }
    poolSize = static_cast<size_t>(*n);
  }
  auto db = Db::Open(base::GetEnv("QUILL_DSN").value_or(""), poolSize);
  if (!db) {
    return db.error();
  }
  const std::lock_guard lock(openMutex);
  if (processDb.load() != nullptr) {
    return base::Error{"the post store is already open"};
  }
  processDb.store(std::make_unique<Db>(std::move(*db)).release(), std::memory_order_release);
  return {};
}

base::Status Ping() {
  auto db = theDb();
  if (!db) {
    return db.error();
  }
  return (*db)->pool().Ping();
}

pg::PipelineStats DbStats() {
  auto db = theDb();
  return db ? (*db)->pool().Stats() : pg::PipelineStats{};
}

std::string ToJson(const Post& post, const json::Layout& layout) {
  json::Writer w(layout);
  w.BeginObject();
  w.Key("id").Int(post.Id);
  w.Key("content").String(post.Content);
  w.Key("author").String(post.Author);
  w.EndObject();
  return w.Take();
}

namespace {
std::array<json::Field, 3> fieldsOf(Post& post) {
  return {{{"id", &post.Id}, {"content", &post.Content}, {"author", &post.Author}}};
}
}  // namespace

base::Status ReadJson(std::string_view document, Post& post) {
  return json::ReadDocument(document, fieldsOf(post));
}

base::Status ReadJson(const json::Value& value, Post& post) {
  return json::ReadFields(value, fieldsOf(post));
}

}  // namespace post
