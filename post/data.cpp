#include "post/data.hpp"

#include <array>
#include <atomic>
#include <mutex>

#include "base/numbers.hpp"
#include "base/settings.hpp"
#include "base/text.hpp"
#include "json/fields.hpp"
#include "pg/pipeline.hpp"
#include "post/pool.hpp"

namespace post {
namespace {

using pg::Statement;
using pg::Type;

constexpr Type kIdType[] = {Type::kInt8};
constexpr Type kIdsType[] = {Type::kInt8Array};
constexpr Type kUpdateTypes[] = {Type::kInt8, Type::kText, Type::kText};
constexpr Type kCreateTypes[] = {Type::kText, Type::kText};

// The retrieves of one round on a loop go out as one statement (lib/pg
// gives each its own row, by the id in column 0). Each id is looked up on
// its own through the primary key: the lateral subquery, kept from being
// merged into a join by its offset, runs once per id, so the plan is an
// index lookup per id, as the single retrieve's is (lib/pg's connections
// plan with sequential scans off, for a table of a few analyzed rows). A
// plan that reads the ids as one set is a sequential scan on a table of
// some pages without statistics, kept by the prepared statement long after
// the table has grown. The ids come through a
// subquery, which the planner cannot look into: the plan is the same for
// every array, so the server plans it once per connection instead of at
// every execution, which would cost more than a batch of a few saves.
constexpr Statement kRetrieveGathered{
    "post_retrieve_ids",
    "select p.id, p.content, p.author from unnest((select $1::int8[])) as k(id)"
    " cross join lateral"
    " (select id, content, author from posts where posts.id = k.id offset 0) as p",
    kIdsType, 3, pg::Sharing::kReads};
constexpr Statement kRetrieve{"post_retrieve",
                              "select id, content, author from posts where id = $1",
                              kIdType,
                              0,
                              pg::Sharing::kReads,
                              &kRetrieveGathered,
                              0};
constexpr Statement kUpdate{
    "post_update", "update posts set content = $2, author = $3 where id = $1", kUpdateTypes, 1};
constexpr Statement kDelete{"post_delete", "delete from posts where id = $1", kIdType, 2};
// Prepared anew on every call as the unnamed statement, which the next
// unnamed prepare replaces: nothing of it outlives the connection's next use.
constexpr Statement kCreate{"", "insert into posts (content, author) values ($1, $2) returning id",
                            kCreateTypes, 0, pg::Sharing::kCommit};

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

base::Error resultError(const PgResult& result) {
  std::string message(base::TrimEnd(result.ErrorMessage(), base::kWhiteSpace));
  return base::Error{message.empty() ? "unexpected result: " + std::string(result.StatusName())
                                     : message};
}

base::Error unexpectedShape() {
  return base::Error{"sql: unexpected number of columns"};
}

// A result that answers rows holds at least one row of `columns` columns;
// no row is the "no rows" error.
base::Status checkRow(const PgResult& r, int columns) {
  if (r.status() != pg::ResultStatus::kRows) {
    return resultError(r);
  }
  if (r.Rows() == 0) {
    return base::Error{std::string(kNoRows), base::ErrorCode::kNoRows};
  }
  if (r.Columns() != columns) {
    return unexpectedShape();
  }
  return {};
}

// A statement that returns no rows has succeeded.
base::Status checkCommand(const PgResult& r) {
  if (r.status() != pg::ResultStatus::kCommand) {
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
  return lease->Exec(st, params);
}

// Runs a statement that returns no rows.
base::Status execute(Db& db, const Statement& st, const Params& params) {
  auto result = runPooled(db, st, params);
  if (!result) {
    return result.error();
  }
  return checkCommand(*result);
}

base::Error scanError(int column, const char* name, const std::string& problem) {
  return base::Error{"sql: Scan error on column index " + std::to_string(column) + ", name \"" +
                     name + "\": " + problem};
}

base::Result<int64_t> readInt64(const PgResult& result, int column, const char* name) {
  if (result.IsNull(0, column)) {
    return scanError(column, name, "converting NULL to int64 is unsupported");
  }
  const std::string_view text = result.Value(0, column);
  auto n = base::ParseInt64(text);
  if (!n) {
    return scanError(column, name, "converting \"" + std::string(text) + "\" to int64 failed");
  }
  return *n;
}

base::Result<std::string> readText(const PgResult& result, int column, const char* name) {
  if (result.IsNull(0, column)) {
    return scanError(column, name, "converting NULL to string is unsupported");
  }
  return std::string(result.Value(0, column));
}

// The post in the first row of a result of kRetrieve.
base::Result<Post> postOf(const PgResult& r) {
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

// What the results of kRetrieve and kCreate mean, for both forms: the post
// found, or the new post's identifier.
base::Result<Post> retrievedPost(const PgResult& r) {
  if (auto row = checkRow(r, 3); !row) {
    return row.error();
  }
  return postOf(r);
}

base::Result<int64_t> createdId(const PgResult& r) {
  if (auto row = checkRow(r, 1); !row) {
    return row.error();
  }
  return readInt64(r, 0, "id");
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

std::vector<const pg::Statement*> KeptStatements() {
  return {&kRetrieve, &kRetrieveGathered, &kUpdate, &kDelete};
}

base::Result<Post> retrieve(Db& db, int64_t id) {
  auto result = runPooled(db, kRetrieve, idParams(id));
  if (!result) {
    return result.error();
  }
  return retrievedPost(*result);
}

base::Status Post::create(Db& db) {
  auto result = runPooled(db, kCreate, createParams(*this));
  auto newId = result ? createdId(*result) : base::Result<int64_t>(result.error());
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

namespace {

// Runs the statement on the loop's pipelined connections; `done` gets the
// result, or the error with the connection string's secrets masked.
void runOn(boost::asio::io_context& loop, Db& db, const Statement& st, pg::Params params,
           std::function<void(base::Result<PgResult>)> done) {
  pg::RunOnLoop(loop, db.pool().pipeline(), st, std::move(params),
                [&pool = db.pool(), done = std::move(done)](base::Result<PgResult> result) {
                  if (!result) {
                    done(base::Error{pool.Scrub(result.error().message), result.error().code});
                  } else {
                    done(std::move(*result));
                  }
                });
}

void runCommandOn(boost::asio::io_context& loop, Db& db, const Statement& st, pg::Params params,
                  std::function<void(base::Status)> done) {
  runOn(loop, db, st, std::move(params), [done = std::move(done)](base::Result<PgResult> result) {
    done(result ? checkCommand(*result) : base::Status(result.error()));
  });
}

}  // namespace

void retrieveOn(boost::asio::io_context& loop, Db& db, int64_t id,
                std::function<void(base::Result<Post>)> done) {
  runOn(loop, db, kRetrieve, idParams(id), [done = std::move(done)](base::Result<PgResult> result) {
    done(result ? retrievedPost(*result) : base::Result<Post>(result.error()));
  });
}

void createOn(boost::asio::io_context& loop, Db& db, Post post,
              std::function<void(base::Result<Post>)> done) {
  Params params = createParams(post);
  runOn(loop, db, kCreate, std::move(params),
        [post = std::move(post), done = std::move(done)](base::Result<PgResult> result) mutable {
          auto newId = result ? createdId(*result) : base::Result<int64_t>(result.error());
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

base::Result<Db> DbFromEnvironment() {
  const auto poolSize = base::ReadNumber("QUILL_DB_POOL_SIZE");
  if (!poolSize) {
    return poolSize.error();
  }
  return Db::Open(base::ReadText("QUILL_DSN").value_or(""),
                  static_cast<size_t>(poolSize->value_or(kDefaultPoolSize)));
}

base::Status OpenDb() {
  auto db = DbFromEnvironment();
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
