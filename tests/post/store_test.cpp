#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "post/data.hpp"
#include "test_db.hpp"

namespace {

class Store : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_TEST_DB();
    // One connection, so that every statement, named or unnamed, takes
    // turns on the same session.
    auto opened = post::Db::Open(TestDsn(), 1);
    ASSERT_TRUE(opened.ok()) << opened.error().message;
    db_.emplace(std::move(*opened));
  }
  post::Db& db() { return *db_; }

  int64_t mustCreate(std::string content, std::string author) {
    post::Post p{0, std::move(content), std::move(author)};
    const auto s = p.create(db());
    EXPECT_TRUE(s.ok()) << s.error().message;
    EXPECT_GT(p.Id, 0);
    return p.Id;
  }

  std::optional<post::Db> db_;
};

TEST_F(Store, CreateRetrieveUpdateDelete) {
  post::Post p{0, "hello", "ann"};
  ASSERT_TRUE(p.create(db()).ok());
  ASSERT_GT(p.Id, 0);
  const int64_t other = mustCreate("other", "bob");
  EXPECT_NE(other, p.Id);

  auto got = post::retrieve(db(), p.Id);
  ASSERT_TRUE(got.ok()) << got.error().message;
  EXPECT_EQ(*got, (post::Post{p.Id, "hello", "ann"}));

  // $1 is the identifier, $2 and $3 the texts: only row p.Id changes.
  p.Content = "changed";
  p.Author = "cy";
  ASSERT_TRUE(p.update(db()).ok());
  EXPECT_EQ(*post::retrieve(db(), p.Id), p);
  EXPECT_EQ(*post::retrieve(db(), other), (post::Post{other, "other", "bob"}));

  ASSERT_TRUE(p.Delete(db()).ok());
  auto gone = post::retrieve(db(), p.Id);
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().code, base::ErrorCode::kNoRows);
  EXPECT_EQ(gone.error().message, post::kNoRows);  // the store's own words
  EXPECT_TRUE(post::retrieve(db(), other).ok());

  // Statements that match no row succeed and change nothing.
  EXPECT_TRUE(p.update(db()).ok());
  EXPECT_TRUE(p.Delete(db()).ok());
  EXPECT_FALSE(post::retrieve(db(), p.Id).ok());
}

TEST_F(Store, RetrieveOfUnassignedIdentifiersIsNoRows) {
  for (int64_t id : {int64_t{0}, int64_t{-1}, std::numeric_limits<int64_t>::min(),
                     std::numeric_limits<int64_t>::max()}) {
    auto got = post::retrieve(db(), id);
    ASSERT_FALSE(got.ok()) << id;
    EXPECT_EQ(got.error().code, base::ErrorCode::kNoRows) << id;
  }
}

TEST_F(Store, TextsAreStoredByteForByte) {
  const std::string cases[] = {
      "",
      R"(she said "hi" and 'bye')",
      "a; drop table posts; --",
      "$1 $2 ? %s {}",
      R"(back\slash \\ \n \x00 \')",
      "na\xc3\xafve \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80 \xe2\x80\xa8",
      "tab\tline\nreturn\r",
      "<script>&amp;</script>",
      std::string(200'000, 'x') + "end",
  };
  for (const std::string& text : cases) {
    const int64_t id = mustCreate(text, text);
    auto got = post::retrieve(db(), id);
    ASSERT_TRUE(got.ok()) << got.error().message;
    EXPECT_EQ(got->Content, text);
    EXPECT_EQ(got->Author, text);
    post::Post p{id, "x", text + "!"};
    ASSERT_TRUE(p.update(db()).ok());
    EXPECT_EQ(*post::retrieve(db(), id), p);
  }
}

TEST_F(Store, TextThePostgresCannotStoreIsAnErrorNotATruncation) {
  // A NUL or invalid UTF-8 is refused by the server; nothing is cut short.
  const std::string cases[] = {std::string("a\0b", 3), "bad \xff byte"};
  for (const std::string& text : cases) {
    post::Post p{-5, text, "ann"};
    const auto s = p.create(db());
    ASSERT_FALSE(s.ok());
    EXPECT_NE(s.error().message.find("invalid byte sequence"), std::string::npos)
        << s.error().message;
    EXPECT_EQ(p.Id, -5);
  }
  // The connection is still good after the failed pipeline.
  EXPECT_GT(mustCreate("after", "ann"), 0);
}

TEST_F(Store, NullColumnIsAConversionError) {
  RawSql sql;
  ASSERT_TRUE(sql.ok());
  for (const char* column : {"author", "content"}) {
    const int64_t id = mustCreate("c", "a");
    const std::string update = std::string("update posts set ") + column + " = NULL where id = $1";
    sql.Query(update.c_str(), {std::to_string(id)});
    auto got = post::retrieve(db(), id);
    ASSERT_FALSE(got.ok()) << column;
    EXPECT_NE(got.error().code, base::ErrorCode::kNoRows);
    EXPECT_NE(got.error().message.find(column), std::string::npos) << got.error().message;
    EXPECT_NE(got.error().message.find("NULL"), std::string::npos) << got.error().message;
    // The row is still there: delete sees it.
    EXPECT_EQ(sql.Query("select count(*) from posts where id = $1", {std::to_string(id)}), "1");
  }
}

TEST(StoreErrors, ServerErrorsPassThroughAndCreateKeepsId) {
  REQUIRE_TEST_DB();
  // The maintenance database has no table posts.
  auto db = post::Db::Open(TestDsn() + " dbname=postgres", 1);
  ASSERT_TRUE(db.ok());
  for (int round = 0; round < 2; ++round) {  // a failed prepare is tried again next time
    auto got = post::retrieve(*db, 1);
    ASSERT_FALSE(got.ok());
    EXPECT_NE(got.error().message.find("relation \"posts\" does not exist"), std::string::npos)
        << got.error().message;
    post::Post p{42, "c", "a"};
    const auto created = p.create(*db);
    ASSERT_FALSE(created.ok());
    EXPECT_NE(created.error().message.find("posts"), std::string::npos);
    EXPECT_EQ(p.Id, 42);
    EXPECT_FALSE(p.update(*db).ok());
    EXPECT_FALSE(p.Delete(*db).ok());
  }
}

TEST(StoreConcurrency, ManyThreadsCreateThroughOneDb) {
  REQUIRE_TEST_DB();
  auto db = post::Db::Open(TestDsn(), 8);
  ASSERT_TRUE(db.ok());
  constexpr int kThreads = 24;
  constexpr int kEach = 40;
  std::vector<std::vector<post::Post>> made(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        post::Post p{0, "t" + std::to_string(t) + " #" + std::to_string(i), "thread"};
        if (p.create(*db).ok()) {
          made[t].push_back(p);
        }
        if (i % 4 == 0) {
          (void)post::retrieve(*db, p.Id);
        }
      }
    });
  }
  for (auto& th : threads) {
    th.join();
  }
  std::set<int64_t> ids;
  for (const auto& list : made) {
    ASSERT_EQ(list.size(), static_cast<size_t>(kEach));
    for (const auto& p : list) {
      ids.insert(p.Id);
      auto got = post::retrieve(*db, p.Id);
      ASSERT_TRUE(got.ok()) << got.error().message;
      EXPECT_EQ(*got, p);
    }
  }
  EXPECT_EQ(ids.size(), static_cast<size_t>(kThreads * kEach));
}

}  // namespace
