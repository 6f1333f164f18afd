// The store's operations on an event loop give what the blocking ones give.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "await.hpp"
#include "post/data.hpp"
#include "test_db.hpp"

namespace {

using namespace std::chrono_literals;

using posttest::await;

// One operation's outcome as text: the error's message, or what it gave.
std::string said(const base::Result<post::Post>& r) {
  return r ? "post " + post::ToJson(*r) : "error: " + r.error().message;
}
std::string said(const base::Status& s) {
  return s ? "ok" : "error: " + s.error().message;
}

class AsyncStore : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_TEST_DB();
    auto opened = post::Db::Open(TestDsn(), 2);
    ASSERT_TRUE(opened.ok()) << opened.error().message;
    db_.emplace(std::move(*opened));
  }

  base::Result<post::Post> retrieveOn(int64_t id) {
    return await<base::Result<post::Post>>(
        io_, [&](auto done) { post::retrieveOn(io_, *db_, id, std::move(done)); });
  }
  base::Result<post::Post> createOn(post::Post p) {
    return await<base::Result<post::Post>>(
        io_, [&](auto done) { post::createOn(io_, *db_, p, std::move(done)); });
  }
  base::Status updateOn(const post::Post& p) {
    return await<base::Status>(io_,
                               [&](auto done) { post::updateOn(io_, *db_, p, std::move(done)); });
  }
  base::Status deleteOn(const post::Post& p) {
    return await<base::Status>(io_,
                               [&](auto done) { post::DeleteOn(io_, *db_, p, std::move(done)); });
  }

  boost::asio::io_context io_;
  std::optional<post::Db> db_;
};

TEST_F(AsyncStore, SameOutcomesAsTheBlockingOperations) {
  auto created = createOn(post::Post{-3, "on the loop", "ann"});
  ASSERT_TRUE(created.ok()) << created.error().message;
  EXPECT_GT(created->Id, 0);
  EXPECT_EQ(*created, (post::Post{created->Id, "on the loop", "ann"}));
  post::Post blocking{0, "blocking", "bob"};
  ASSERT_TRUE(blocking.create(*db_).ok());
  EXPECT_NE(blocking.Id, created->Id);

  post::Post gone{created->Id + 1000000, "x", "y"};
  post::Post changed{created->Id, "changed", "cy"};
  const std::string nul("a\0b", 3);
  // Each operation on the loop, then the blocking one, on the same rows.
  const struct {
    const char* name;
    std::function<std::string()> onLoop;
    std::function<std::string()> blocking;
  } cases[] = {
      {"retrieve existing", [&] { return said(retrieveOn(blocking.Id)); },
       [&] { return said(post::retrieve(*db_, blocking.Id)); }},
      {"retrieve missing", [&] { return said(retrieveOn(gone.Id)); },
       [&] { return said(post::retrieve(*db_, gone.Id)); }},
      {"update existing", [&] { return said(updateOn(changed)); },
       [&] { return said(changed.update(*db_)); }},
      {"update missing", [&] { return said(updateOn(gone)); },
       [&] { return said(gone.update(*db_)); }},
      {"delete missing", [&] { return said(deleteOn(gone)); },
       [&] { return said(gone.Delete(*db_)); }},
      {"create refused",
       [&] {
         auto r = createOn(post::Post{-7, nul, "z"});
         return r ? std::string("created") : "error: " + r.error().message;
       },
       [&] {
         post::Post p{-7, nul, "z"};
         const auto s = p.create(*db_);
         EXPECT_EQ(p.Id, -7);
         return said(s);
       }},
  };
  for (const auto& c : cases) {
    const std::string onLoop = c.onLoop();
    EXPECT_EQ(onLoop, c.blocking()) << c.name;
    EXPECT_FALSE(onLoop.empty());
  }
  EXPECT_EQ(retrieveOn(gone.Id).error().code, base::ErrorCode::kNoRows);
  EXPECT_EQ(*retrieveOn(changed.Id), changed);
  EXPECT_TRUE(deleteOn(changed).ok());
  EXPECT_EQ(post::retrieve(*db_, changed.Id).error().code, base::ErrorCode::kNoRows);
  EXPECT_TRUE(deleteOn(changed).ok());  // again: no row is no error
}

TEST_F(AsyncStore, ServerErrorsAndNullColumnsPassThrough) {
  // The maintenance database has no table posts: every statement is refused.
  auto other = post::Db::Open(TestDsn() + " dbname=postgres", 1);
  ASSERT_TRUE(other.ok());
  for (int round = 0; round < 2; ++round) {  // a failed prepare is tried again
    auto got = await<base::Result<post::Post>>(
        io_, [&](auto done) { post::retrieveOn(io_, *other, 1, std::move(done)); });
    ASSERT_FALSE(got.ok());
    EXPECT_NE(got.error().message.find("relation \"posts\" does not exist"), std::string::npos)
        << got.error().message;
    auto status = await<base::Status>(io_, [&](auto done) {
      post::updateOn(io_, *other, post::Post{1, "c", "a"}, std::move(done));
    });
    EXPECT_FALSE(status.ok());
  }
  RawSql sql;
  post::Post p{0, "c", "a"};
  ASSERT_TRUE(p.create(*db_).ok());
  sql.Query("update posts set author = NULL where id = $1", {std::to_string(p.Id)});
  auto got = retrieveOn(p.Id);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message, post::retrieve(*db_, p.Id).error().message);
  EXPECT_NE(got.error().message.find("NULL"), std::string::npos);
}

// Retrieves given in one round go out gathered: each still gets what the
// blocking retrieve gives for its id, a NULL column's conversion error, no
// rows and the same id twice included; and where every statement is
// refused, each gets the refusal.
TEST_F(AsyncStore, RetrievesOfOneRoundEachGetTheBlockingOutcome) {
  RawSql sql;
  std::vector<int64_t> ids;
  for (const char* content : {"first", "second", "null author", "null content"}) {
    post::Post p{0, content, "ann"};
    ASSERT_TRUE(p.create(*db_).ok());
    ids.push_back(p.Id);
  }
  sql.Query("update posts set author = NULL where id = $1", {std::to_string(ids[2])});
  sql.Query("update posts set content = NULL where id = $1", {std::to_string(ids[3])});
  ids.insert(ids.end(), {ids[0], ids[3], ids[0] + 1000000, -1, ids[1]});
  auto refusing = post::Db::Open(TestDsn() + " dbname=postgres", 1);
  ASSERT_TRUE(refusing.ok());
  for (post::Db* db : {&*db_, &*refusing}) {
    std::vector<std::optional<std::string>> got(ids.size());
    for (size_t i = 0; i < ids.size(); ++i) {
      post::retrieveOn(io_, *db, ids[i],
                       [&got, i](const base::Result<post::Post>& r) { got[i] = said(r); });
    }
    io_.restart();
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (std::any_of(got.begin(), got.end(), [](const auto& g) { return !g; }) &&
           std::chrono::steady_clock::now() < until) {
      io_.run_one_for(50ms);
    }
    for (size_t i = 0; i < ids.size(); ++i) {
      ASSERT_TRUE(got[i]) << i;
      EXPECT_EQ(*got[i], said(post::retrieve(*db, ids[i]))) << "id " << ids[i];
    }
  }
}

TEST(AsyncStoreErrors, ConnectionErrorsDoNotShowThePassword) {
  // The password is also part of the address that the client's message
  // names, so only masking keeps it out of the message.
  const std::string secret = "qt-hidden-77";
  const std::string dsn = "host=/nonexistent/" + secret + " port=5432 password=" + secret;
  auto db = post::Db::Open(dsn, 1);
  ASSERT_TRUE(db.ok()) << db.error().message;
  boost::asio::io_context io;
  auto got = await<base::Result<post::Post>>(
      io, [&](auto done) { post::retrieveOn(io, *db, 1, std::move(done)); });
  auto created = await<base::Result<post::Post>>(io, [&](auto done) {
    post::createOn(io, *db, post::Post{0, "c", "a"}, std::move(done));
  });
  auto deleted = await<base::Status>(io, [&](auto done) {
    post::DeleteOn(io, *db, post::Post{1, "c", "a"}, std::move(done));
  });
  const auto blocking = post::retrieve(*db, 1);
  for (const base::Error& error :
       {got.error(), created.error(), deleted.error(), blocking.error()}) {
    EXPECT_NE(error.message.find("/nonexistent/"), std::string::npos) << error.message;
    EXPECT_EQ(error.message.find(secret), std::string::npos) << error.message;
    // Masked, the failure still says what it is.
    EXPECT_EQ(error.code, base::ErrorCode::kUnavailable) << error.message;
  }
  EXPECT_EQ(got.error().message, post::retrieve(*db, 1).error().message);
}

}  // namespace
