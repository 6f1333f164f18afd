// The session settings that every connection of the library carries: put
// into the connection string's server options before the caller's own,
// and in force on the pool's connections and on the loops' alike.
#include <boost/asio/io_context.hpp>
#include <map>

#include "loop_kit.hpp"
#include "pg/connection_string.hpp"
#include "pg/pool.hpp"

namespace {

using Options = std::map<std::string, std::string>;

Options parsed(const std::string& dsn) {
  auto options = pg::ParseConnectionString(dsn);
  EXPECT_TRUE(options.ok()) << dsn << ": " << (options ? "" : options.error().message);
  return options ? Options(options->begin(), options->end()) : Options{};
}

TEST(SessionSettings, ComeFirstInTheServerOptionsAndKeepEveryOtherOption) {
  struct Case {
    std::string dsn;
    Options expected;
  };
  const std::string ours = "-c enable_seqscan=off";
  const std::vector<Case> cases = {
      {"", {{"options", ours}}},
      {"host=/tmp/x port=5433 dbname=quill",
       {{"host", "/tmp/x"}, {"port", "5433"}, {"dbname", "quill"}, {"options", ours}}},
      // The caller's options come after ours, so that theirs win.
      {"dbname=quill options='-c work_mem=8MB -c enable_seqscan=on'",
       {{"dbname", "quill"}, {"options", ours + " -c work_mem=8MB -c enable_seqscan=on"}}},
      {"postgresql://ann@db.example:6000/posts?application_name=a%20b",
       {{"user", "ann"},
        {"host", "db.example"},
        {"port", "6000"},
        {"dbname", "posts"},
        {"application_name", "a b"},
        {"options", ours}}},
      // Quotes, backslashes and spaces in values come through as they were.
      {R"(application_name='it\'s a \\ name' password=' p w ')",
       {{"application_name", R"(it's a \ name)"}, {"password", " p w "}, {"options", ours}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parsed(pg::WithSessionSettings(c.dsn)), c.expected) << c.dsn;
  }
  // A string libpq refuses comes back as it was, for the connection to
  // report its own error.
  for (const std::string bad : {"nonsense", "host='unterminated", "postgresql://h/db?nosuch=1"}) {
    EXPECT_EQ(pg::WithSessionSettings(bad), bad);
  }
}

std::string testDsn() {
  const char* dsn = std::getenv("QT_TEST_DSN");
  return dsn != nullptr ? dsn : "";
}

// What the server says the session's settings are, on a pooled connection
// and on a loop's, the caller's options given beside ours.
TEST(SessionSettings, AreInForceOnPooledAndLoopConnections) {
  ASSERT_FALSE(testDsn().empty()) << "QT_TEST_DSN must name the test PostgreSQL";
  const std::string dsn = testDsn() + " options='-c work_mem=3MB'";
  const pg::Statement show{
      "",
      "select current_setting('enable_seqscan') || ' ' || current_setting('work_mem')",
      {},
      0,
      pg::Sharing::kReads};

  pg::Pool pool(dsn, 1);
  auto lease = pool.Acquire();
  ASSERT_TRUE(lease.ok()) << lease.error().message;
  EXPECT_EQ(loopkit::Text(lease->Exec(show, {})), "off 3MB");

  boost::asio::io_context io;
  loopkit::Replies replies(io);
  const size_t onLoop = replies.Run(loopkit::Settings(dsn), show, {});
  ASSERT_TRUE(replies.Wait());
  EXPECT_EQ(replies[onLoop], "off 3MB");
}

}  // namespace
