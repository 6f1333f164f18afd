#pragma once
// The post store: the Post record, its JSON form, and its four operations on
// the table posts through fixed SQL statements with bound parameters.
//
// The services run each operation on their event loop, on the process-wide
// handle opened at start-up by OpenDb() (retrieveOn, createOn, ...). The
// same operations on a Db given explicitly, blocking or on a loop, serve
// callers outside a server: tests and tools. Errors from PostgreSQL pass
// through as the client's message text; the store neither logs nor retries.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "json/value.hpp"
#include "json/write.hpp"
#include "pg/statement.hpp"
#include "pg/stats.hpp"
#include "post/db.hpp"

namespace boost::asio {
class io_context;
}

namespace post {

// The error of retrieve when no row has the identifier.
inline constexpr std::string_view kNoRows = "sql: no rows in result set";

struct Post {
  int64_t Id = 0;
  std::string Content;
  std::string Author;

  // Inserts Content and Author; on success sets Id to the identifier the
  // database chose (Id is not read). On failure Id keeps its value.
  base::Status create(Db& db);
  // Writes Content and Author into the row Id; no row is no error.
  base::Status update(Db& db) const;
  // Deletes the row Id; no row is no error.
  base::Status Delete(Db& db) const;

  bool operator==(const Post&) const = default;
};

// The row with the identifier; kNoRows when there is none, a conversion
// error when its content or author is NULL.
base::Result<Post> retrieve(Db& db, int64_t id);

// The operations again, run from an event loop without blocking it: each
// returns at once and `done` runs later on that loop with the outcome (the
// same outcomes as above; createOn gives the post with its new Id). The
// loop keeps its own connections in pipeline mode, within the handle's
// bound shared out among the loops of the process.
void retrieveOn(boost::asio::io_context& loop, int64_t id,
                std::function<void(base::Result<Post>)> done);
void retrieveOn(boost::asio::io_context& loop, Db& db, int64_t id,
                std::function<void(base::Result<Post>)> done);
void createOn(boost::asio::io_context& loop, Post post,
              std::function<void(base::Result<Post>)> done);
void createOn(boost::asio::io_context& loop, Db& db, Post post,
              std::function<void(base::Result<Post>)> done);
void updateOn(boost::asio::io_context& loop, const Post& post,
              std::function<void(base::Status)> done);
void updateOn(boost::asio::io_context& loop, Db& db, const Post& post,
              std::function<void(base::Status)> done);
void DeleteOn(boost::asio::io_context& loop, const Post& post,
              std::function<void(base::Status)> done);
void DeleteOn(boost::asio::io_context& loop, Db& db, const Post& post,
              std::function<void(base::Status)> done);

// A Db on QUILL_DSN (unset: empty, the client's defaults), bounded by
// QUILL_DB_POOL_SIZE connections (default kDefaultPoolSize). Contacts no
// server.
base::Result<Db> DbFromEnvironment();
// Opens the process-wide handle as DbFromEnvironment does. Call once, at
// start-up.
base::Status OpenDb();

// Whether the database of the process-wide handle answers: one cheap round
// trip (SELECT 1) on a pooled connection.
base::Status Ping();
// What the process-wide handle's event-loop connections are doing (all
// zero before OpenDb).
pg::PipelineStats DbStats();

// The statements the store prepares once on each connection and keeps
// using from then on (the create is prepared anew at every call): their
// plans are made once and kept, so each must look its rows up through the
// primary key whatever the table's statistics were when it was planned.
std::vector<const pg::Statement*> KeptStatements();

// The JSON form {"id":..,"content":..,"author":..}, members in that order.
std::string ToJson(const Post& post, const json::Layout& layout = json::Layout::Compact());
// Reads a JSON document over the record, member by member (json/fields.hpp):
// keys "id", "content", "author", matched exactly, then ignoring case.
base::Status ReadJson(std::string_view document, Post& post);
base::Status ReadJson(const json::Value& value, Post& post);

}  // namespace post
