// Start-up paths that need no database: the naming rule, registration
// failures, the failed ping and the exit when the alias "default" is missing.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "cairn/orm/orm.hpp"
#include "testkit.hpp"

namespace orm = cairn::orm;

namespace {

struct Posts {
  int64_t Id = 0;
  std::string Content;
  std::string Author;
};

struct Keyless {
  std::string Name;
};

TEST(OrmNaming, LowerCaseWithUnderscoreBeforeInnerCapitals) {
  const std::pair<const char*, const char*> cases[] = {
      {"Posts", "posts"},
      {"Id", "id"},
      {"AuthorName", "author_name"},
      {"ID", "i_d"},
      {"lower", "lower"},
      {"HTTPServer", "h_t_t_p_server"},
      {"already_snake", "already_snake"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(orm::SnakeName(in), out) << in;
  }
}

TEST(OrmNaming, IdentifiersAreDoubleQuoted) {
  EXPECT_EQ(orm::QuoteIdentifier("posts"), "\"posts\"");
  EXPECT_EQ(orm::QuoteIdentifier("a\"b"), "\"a\"\"b\"");
}

TEST(OrmRegistration, RefusesWhatItCannotUse) {
  ASSERT_TRUE(orm::RegisterDriver("postgres", orm::DriverType::Postgres).ok());
  EXPECT_TRUE(orm::RegisterDriver("postgres", orm::DriverType::Postgres).ok());

  testing::internal::CaptureStderr();
  const auto noDriver = orm::RegisterDataBase("other", "mysql", "host=/nonexistent");
  const auto badDsn = orm::RegisterDataBase("other", "postgres", "host");
  const std::string log = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(noDriver.ok());
  ASSERT_FALSE(badDsn.ok());
  EXPECT_NE(log.find("[ORM]" + noDriver.error().message + "\n"), std::string::npos) << log;
  EXPECT_NE(log.find("[ORM]" + badDsn.error().message + "\n"), std::string::npos) << log;

  const auto keyless = orm::RegisterModel<Keyless>("Keyless", {{"Name", &Keyless::Name}});
  EXPECT_FALSE(keyless.ok());
  ASSERT_TRUE(
      orm::RegisterModel<Posts>(
          "Posts", {{"Id", &Posts::Id}, {"Content", &Posts::Content}, {"Author", &Posts::Author}})
          .ok());
  EXPECT_FALSE(orm::RegisterModel<Posts>("Posts", {{"Id", &Posts::Id}}).ok()) << "twice";
}

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The database is down at start-up: the ping fails with one line on
// standard error, the alias is not recorded, and the first ORM object ends
// the process with status 2 and its message on standard output.
TEST(OrmStartup, FailedPingThenFirstOrmObjectExits) {
  // Forked without exec: the child writes to the file this test reads.
  GTEST_FLAG_SET(death_test_style, "fast");
  ASSERT_TRUE(orm::RegisterDriver("postgres", orm::DriverType::Postgres).ok());
  const int port = testkit::FreePort();
  testing::internal::CaptureStderr();
  const auto registered = orm::RegisterDataBase(
      "default", "postgres",
      "host=127.0.0.1 port=" + std::to_string(port) + " user=nobody dbname=none sslmode=disable");
  const std::string log = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(registered.ok());
  const std::string prefix =
      "[ORM]register db Ping `default`, connection to server at \"127.0.0.1\", port " +
      std::to_string(port) + " failed: Connection refused";
  EXPECT_EQ(log.rfind(prefix, 0), 0U) << log;
  EXPECT_EQ(log.find('\n'), log.size() - 1) << "one line: " << log;

  testkit::TempDir dir;
  const std::string out = dir.path() + "/stdout";
  EXPECT_EXIT(
      {
        if (std::freopen(out.c_str(), "w", stdout) == nullptr) {
          std::_Exit(99);
        }
        (void)orm::NewOrm();
        std::_Exit(0);
      },
      testing::ExitedWithCode(2), "");
  EXPECT_EQ(readFile(out), "must have one register DataBase alias named `default`\n");
}

}  // namespace
