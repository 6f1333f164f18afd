// What health probes and metrics read of the database connections: the
// readiness round trip (answers while the database does, gives up in
// bounded time on a server that stopped answering, so a probe never hangs
// on it) and the event loops' numbers (busy connections, statements in
// flight, commit-group sizes).
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <chrono>

#include "loop_kit.hpp"
#include "pg/pipeline.hpp"
#include "pg/pool.hpp"
#include "tcp_proxy.hpp"
#include "test_db.hpp"

namespace {

using namespace std::chrono_literals;
using loopkit::Replies;

TEST(Ping, AnswersBoundedInTimeAndRecovers) {
  REQUIRE_TEST_DB();
  TcpProxy proxy(TestPgPort());
  pg::Pool pool(TcpDsn(proxy.port()) + " connect_timeout=2", 2);
  ASSERT_TRUE(pg::Ping(pool).ok());

  proxy.SetDelay(3s);  // the server's answers now come too late
  const auto start = std::chrono::steady_clock::now();
  const auto late = pg::Ping(pool, 300ms);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().message, "no answer to SELECT 1 within 300 ms");

  proxy.SetDelay(0ms);
  EXPECT_TRUE(pg::Ping(pool).ok());  // on a fresh connection: the one left mid-query is gone

  proxy.SetForwarding(false);
  proxy.DropAll();
  EXPECT_FALSE(pg::Ping(pool).ok());
}

const pg::Statement kSleep{"", "select pg_sleep(0.3)::text", {}, 0, pg::Sharing::kAlone};
const pg::Statement kGrouped{"", "select 1", {}, 0, pg::Sharing::kCommit};

TEST(PipelineStats, CountBusyConnectionsStatementsAndCommitGroups) {
  REQUIRE_TEST_DB();
  boost::asio::io_context io;
  const auto settings = loopkit::Settings(TestDsn(), 2);
  Replies replies(io);
  replies.Run(settings, kSleep, {});
  // The statement is counted from the call; the connection once it is on it.
  EXPECT_EQ(pg::ReadStats(*settings.budget).statements, 1U);
  for (int i = 0; i < 50 && pg::ReadStats(*settings.budget).busy == 0; ++i) {
    io.run_for(10ms);
  }
  const auto during = pg::ReadStats(*settings.budget);
  EXPECT_EQ(during.busy, 1U);
  EXPECT_EQ(during.open, 1U);
  EXPECT_EQ(during.statements, 1U);
  ASSERT_TRUE(replies.Wait());

  for (int i = 0; i < 3; ++i) {
    replies.Run(settings, kGrouped, {});  // one round: one group of three
  }
  ASSERT_TRUE(replies.Wait());
  const auto after = pg::ReadStats(*settings.budget);
  EXPECT_EQ(after.busy, 0U);
  EXPECT_EQ(after.statements, 0U);
  EXPECT_EQ(after.commitGroups.count, 1U);
  EXPECT_EQ(after.commitGroups.sum, 3.0);
}

}  // namespace
