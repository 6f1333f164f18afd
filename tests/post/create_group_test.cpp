// Creates given to one event loop in the same round commit together, in
// one transaction; a failing one must neither take the others down with it
// nor have them written twice.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "post/data.hpp"
#include "test_db.hpp"

namespace {

struct Outcome {
  bool done = false;
  base::Result<post::Post> created = base::Error{"no reply"};
};

// Gives every post to createOn from within one round of a fresh loop and
// runs the loop until all replies are in.
std::vector<Outcome> createInOneRound(post::Db& db, const std::vector<post::Post>& posts) {
  boost::asio::io_context loop;
  std::vector<Outcome> outcomes(posts.size());
  boost::asio::post(loop, [&] {
    for (size_t i = 0; i < posts.size(); ++i) {
      post::createOn(loop, db, posts[i], [&outcomes, i](base::Result<post::Post> created) {
        outcomes[i].done = true;
        outcomes[i].created = std::move(created);
      });
    }
  });
  loop.run();
  return outcomes;
}

// An author no earlier run used, so that rows are counted per test.
std::string uniqueTag(const std::string& prefix) {
  return prefix + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
}

std::vector<post::Post> postsByTag(const std::string& tag, size_t n) {
  std::vector<post::Post> posts;
  for (size_t i = 0; i < n; ++i) {
    posts.push_back({0, "grouped " + std::to_string(i), tag});
  }
  return posts;
}

class CreateGroupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_TEST_DB();
    auto opened = post::Db::Open(TestDsn(), 8);
    ASSERT_TRUE(opened.ok()) << opened.error().message;
    db_.emplace(std::move(*opened));
  }

  // Rows of the tag, and how many transactions wrote them.
  std::pair<int, int> rowsAndTransactions(const std::string& tag) {
    RawSql sql;
    const auto rows = sql.Query("select count(*) from posts where author = $1", {tag});
    const auto xids =
        sql.Query("select count(distinct xmin::text) from posts where author = $1", {tag});
    return {std::stoi(rows.value_or("0")), std::stoi(xids.value_or("0"))};
  }

  std::optional<post::Db> db_;
};

TEST_F(CreateGroupTest, OneRoundCommitsOnceAndEveryPostGetsItsOwnId) {
  const std::string tag = uniqueTag("group-ok-");
  const auto outcomes = createInOneRound(*db_, postsByTag(tag, 12));
  std::vector<int64_t> ids;
  for (const auto& o : outcomes) {
    ASSERT_TRUE(o.done);
    ASSERT_TRUE(o.created.ok()) << o.created.error().message;
    ids.push_back(o.created->Id);
  }
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(std::unique(ids.begin(), ids.end()), ids.end()) << "two posts got one id";
  const auto [rows, transactions] = rowsAndTransactions(tag);
  EXPECT_EQ(rows, 12);
  EXPECT_EQ(transactions, 1) << "the round's creates did not share one commit";
}

TEST_F(CreateGroupTest, AFailingCreateFailsAloneAndTheRestAreWrittenOnce) {
  const std::string tag = uniqueTag("group-bad-");
  auto posts = postsByTag(tag, 9);
  // The server refuses a NUL byte in text: the middle create fails.
  posts[4].Content = std::string("nul\0byte", 8);
  const auto outcomes = createInOneRound(*db_, posts);
  for (size_t i = 0; i < outcomes.size(); ++i) {
    ASSERT_TRUE(outcomes[i].done) << i;
    EXPECT_EQ(outcomes[i].created.ok(), i != 4) << i;
  }
  EXPECT_NE(outcomes[4].created.error().message.find("0x00"), std::string::npos)
      << outcomes[4].created.error().message;
  // Eight rows, each content once: none lost, none written twice.
  RawSql sql;
  EXPECT_EQ(sql.Query("select count(*) || '/' || count(distinct content) from posts "
                      "where author = $1",
                      {tag}),
            "8/8");
}

}  // namespace
