// The process-wide handle: one test per process, since it can be opened once.
#include <gtest/gtest.h>

#include <cstdlib>

#include "post/data.hpp"
#include "test_db.hpp"

namespace {

TEST(OpenDb, FromTheEnvironment) {
  REQUIRE_TEST_DB();
  post::Post p{0, "c", "a"};
  EXPECT_FALSE(p.create().ok());  // not open yet
  EXPECT_FALSE(post::retrieve(1).ok());

  ::setenv("QUILL_DSN", "host=x bogus=1", 1);
  EXPECT_FALSE(post::OpenDb().ok());

  ::setenv("QUILL_DSN", TestDsn().c_str(), 1);
  for (const char* bad : {"0", "-3", "many", "12x"}) {
    ::setenv("QUILL_DB_POOL_SIZE", bad, 1);
    const auto s = post::OpenDb();
    ASSERT_FALSE(s.ok()) << bad;
    EXPECT_NE(s.error().message.find("QUILL_DB_POOL_SIZE"), std::string::npos);
  }
  ::setenv("QUILL_DB_POOL_SIZE", "2", 1);
  ASSERT_TRUE(post::OpenDb().ok());
  EXPECT_FALSE(post::OpenDb().ok());  // once only

  ASSERT_TRUE(p.create().ok());
  auto got = post::retrieve(p.Id);
  ASSERT_TRUE(got.ok()) << got.error().message;
  EXPECT_EQ(*got, p);
  p.Content = "new";
  ASSERT_TRUE(p.update().ok());
  EXPECT_EQ(post::retrieve(p.Id)->Content, "new");
  ASSERT_TRUE(p.Delete().ok());
  EXPECT_EQ(post::retrieve(p.Id).error().message, post::kNoRows);
}

}  // namespace
