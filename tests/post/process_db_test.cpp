// The process-wide handle, as the services use it (the operations on an
// event loop): one test per process, since it can be opened once.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <cstdlib>

#include "await.hpp"
#include "post/data.hpp"
#include "test_db.hpp"

namespace {

using posttest::await;

using PostOutcome = base::Result<post::Post>;

TEST(OpenDb, FromTheEnvironment) {
  REQUIRE_TEST_DB();
  boost::asio::io_context io;
  auto retrieve = [&](int64_t id) {
    return await<PostOutcome>(io, [&](auto done) { post::retrieveOn(io, id, std::move(done)); });
  };
  auto create = [&](const post::Post& p) {
    return await<PostOutcome>(io, [&](auto done) { post::createOn(io, p, std::move(done)); });
  };
  post::Post p{0, "c", "a"};
  EXPECT_FALSE(create(p).ok());  // not open yet
  EXPECT_FALSE(retrieve(1).ok());
  EXPECT_FALSE(post::Ping().ok());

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
  EXPECT_TRUE(post::Ping().ok());

  auto created = create(p);
  ASSERT_TRUE(created.ok()) << created.error().message;
  p.Id = created->Id;
  auto got = retrieve(p.Id);
  ASSERT_TRUE(got.ok()) << got.error().message;
  EXPECT_EQ(*got, p);
  p.Content = "new";
  const auto updated =
      await<base::Status>(io, [&](auto done) { post::updateOn(io, p, std::move(done)); });
  ASSERT_TRUE(updated.ok()) << updated.error().message;
  EXPECT_EQ(retrieve(p.Id)->Content, "new");
  const auto deleted =
      await<base::Status>(io, [&](auto done) { post::DeleteOn(io, p, std::move(done)); });
  ASSERT_TRUE(deleted.ok()) << deleted.error().message;
  EXPECT_EQ(retrieve(p.Id).error().code, base::ErrorCode::kNoRows);
}

}  // namespace
