// The readiness probe's round trip: it answers while the database does,
// and gives up in bounded time on a server that stopped answering, so a
// probe never hangs on it.
#include <gtest/gtest.h>

#include <chrono>

#include "pg/pool.hpp"
#include "tcp_proxy.hpp"
#include "test_db.hpp"

namespace {

using namespace std::chrono_literals;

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

}  // namespace
