#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "post/data.hpp"
#include "tcp_proxy.hpp"
#include "test_db.hpp"

namespace {

using namespace std::chrono_literals;

// A loopback port that nothing listens on.
int closedPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ADD_FAILURE() << "cannot pick a free port";
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

void expectAllFail(post::Db& db) {
  EXPECT_FALSE(post::retrieve(db, 1).ok());
  post::Post p{7, "c", "a"};
  const auto created = p.create(db);
  ASSERT_FALSE(created.ok());
  EXPECT_FALSE(created.error().message.empty());
  EXPECT_EQ(p.Id, 7);
  EXPECT_FALSE(p.update(db).ok());
  EXPECT_FALSE(p.Delete(db).ok());
}

int64_t expectAllSucceed(post::Db& db) {
  post::Post p{0, "back", "again"};
  const auto created = p.create(db);
  EXPECT_TRUE(created.ok()) << created.error().message;
  auto got = post::retrieve(db, p.Id);
  EXPECT_TRUE(got.ok()) << got.error().message;
  EXPECT_TRUE(p.update(db).ok());
  EXPECT_TRUE(p.Delete(db).ok());
  return p.Id;
}

TEST(Pool, OpeningContactsNoServer) {
  // A DSN for a port where nothing listens opens fine; operations then fail.
  auto db = post::Db::Open("host=127.0.0.1 port=" + std::to_string(closedPort()) +
                           " user=nobody dbname=none sslmode=disable");
  ASSERT_TRUE(db.ok()) << db.error().message;
  auto got = post::retrieve(*db, 1);
  ASSERT_FALSE(got.ok());
  EXPECT_NE(got.error().message.find("refused"), std::string::npos) << got.error().message;
}

TEST(Pool, RecoversFromAnOutageWithoutARestart) {
  REQUIRE_TEST_DB();
  TcpProxy proxy(TestPgPort());
  proxy.SetForwarding(false);
  auto db = post::Db::Open(TcpDsn(proxy.port()), 4);
  ASSERT_TRUE(db.ok());
  expectAllFail(*db);

  proxy.SetForwarding(true);
  expectAllSucceed(*db);
  const size_t before = proxy.forwarded();

  // The server "restarts": every idle connection is cut. The next operations
  // notice, drop them and connect again.
  proxy.DropAll();
  ASSERT_TRUE(proxy.WaitUntilNoneLive());
  expectAllSucceed(*db);
  EXPECT_GT(proxy.forwarded(), before);

  // Down again while connections are idle, then back.
  proxy.SetForwarding(false);
  proxy.DropAll();
  ASSERT_TRUE(proxy.WaitUntilNoneLive());
  expectAllFail(*db);
  proxy.SetForwarding(true);
  expectAllSucceed(*db);
}

TEST(Pool, ReusesIdleConnections) {
  REQUIRE_TEST_DB();
  TcpProxy proxy(TestPgPort());
  auto db = post::Db::Open(TcpDsn(proxy.port()), 4);
  ASSERT_TRUE(db.ok());
  for (int i = 0; i < 50; ++i) {
    expectAllSucceed(*db);
  }
  EXPECT_EQ(proxy.forwarded(), 1U);
}

TEST(Pool, WaitsAtTheBound) {
  REQUIRE_TEST_DB();
  TcpProxy proxy(TestPgPort());
  proxy.SetDelay(2ms);  // every exchange takes a while, so threads overlap
  constexpr size_t kBound = 3;
  auto db = post::Db::Open(TcpDsn(proxy.port()), kBound);
  ASSERT_TRUE(db.ok());
  EXPECT_EQ(db->maxConnections(), kBound);
  const int64_t id = [&] {
    post::Post p{0, "shared", "row"};
    EXPECT_TRUE(p.create(*db).ok());
    return p.Id;
  }();

  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        if (!post::retrieve(*db, id).ok()) {
          ++failures;
        }
      }
    });
  }
  for (auto& th : threads) {
    th.join();
  }
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(proxy.peak(), kBound);
  EXPECT_EQ(proxy.forwarded(), kBound);
}

TEST(Dsn, RejectedStringsStopOpeningWithoutShowingThePassword) {
  const struct {
    const char* dsn;
    const char* secret;
  } cases[] = {
      {"host=x password=hunter2 bogus=1", "hunter2"},
      {"host=x password = hunter2 nokeyvalue", "hunter2"},
      {"password=se cret host=x", "cret"},
      {"password='quoted secret", "quoted secret"},
      {"password='it\\'s secret' bogus=1", "it's secret"},
      {"postgresql://user:hunter2@[::1/db", "hunter2"},
      {"postgresql://user@host/db?password=hunter2&bogus=1", "hunter2"},
  };
  for (const auto& c : cases) {
    auto db = post::Db::Open(c.dsn);
    ASSERT_FALSE(db.ok()) << c.dsn;
    EXPECT_FALSE(db.error().message.empty());
    EXPECT_EQ(db.error().message.find(c.secret), std::string::npos) << db.error().message;
  }
  // A secret that matches its own mask, given many times: one pass, no growth.
  std::string repeated;
  for (int i = 0; i < 16; ++i) {
    repeated += "password=* ";
  }
  auto masked = post::Db::Open(repeated + "*junk");
  ASSERT_FALSE(masked.ok());
  EXPECT_LT(masked.error().message.size(), 200U) << masked.error().message;

  EXPECT_TRUE(post::Db::Open("").ok());  // everything left to the client's defaults
  EXPECT_TRUE(post::Db::Open("host=/tmp password='a b' sslmode=disable").ok());
}

TEST(Dsn, ConnectionErrorsDoNotShowThePassword) {
  for (const std::string& dsn :
       {"host=127.0.0.1 port=" + std::to_string(closedPort()) + " password=hunter2",
        "postgresql://u:hunter2@127.0.0.1:" + std::to_string(closedPort()) + "/db"}) {
    auto db = post::Db::Open(dsn);
    ASSERT_TRUE(db.ok()) << db.error().message;
    auto got = post::retrieve(*db, 1);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message.find("hunter2"), std::string::npos) << got.error().message;
  }
}

}  // namespace
