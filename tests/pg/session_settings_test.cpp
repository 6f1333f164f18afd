// The session settings that every connection of the library carries: set
// once when the connection opens, on the pool's connections and on the
// loops' alike, while the connection string reaches libpq as given, so
// that a service file, PGOPTIONS and the string's own options keep working.
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

#include "loop_kit.hpp"
#include "pg/connection_string.hpp"
#include "pg/pool.hpp"

namespace {

std::string testDsn() {
  const char* dsn = std::getenv("QT_TEST_DSN");
  return dsn != nullptr ? dsn : "";
}

// Sets an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) {
      old_ = old;
    }
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// A pg_service.conf with one entry, "svc": the test server's options as the
// test DSN names them, and `options`.
std::filesystem::path writeServiceFile(const std::string& options) {
  auto parsed = pg::ParseConnectionString(testDsn());
  EXPECT_TRUE(parsed.ok());
  auto path = std::filesystem::temp_directory_path() /
              ("qt-pg-service-" + std::to_string(::getpid()) + ".conf");
  std::ofstream out(path);
  out << "[svc]\n";
  for (const auto& [keyword, value] : parsed ? *parsed : pg::ConnectionOptions{}) {
    out << keyword << "=" << value << "\n";
  }
  out << "options=" << options << "\n";
  return path;
}

const pg::Statement kShow{
    "",
    "select current_setting('enable_seqscan') || ' ' || current_setting('work_mem')",
    {},
    0,
    pg::Sharing::kReads};

// What the session's settings are on a new pooled connection and on a new
// loop connection opened from `dsn`.
std::pair<std::string, std::string> shown(const std::string& dsn) {
  pg::Pool pool(dsn, 1);
  auto lease = pool.Acquire();
  std::string pooled = lease ? loopkit::Text(lease->Exec(kShow, {})) : lease.error().message;
  boost::asio::io_context io;
  loopkit::Replies replies(io);
  const size_t onLoop = replies.Run(loopkit::Settings(dsn), kShow, {});
  EXPECT_TRUE(replies.Wait());
  return {pooled, replies[onLoop]};
}

TEST(SessionSettings, AreSetOnConnectingWhateverTheConnectionStringSays) {
  ASSERT_FALSE(testDsn().empty()) << "QT_TEST_DSN must name the test PostgreSQL";
  struct Case {
    std::string what;
    std::string dsn;             // appended to the test DSN; whole when it names a service
    std::string serviceOptions;  // the service entry's options, when it has one
    std::string pgoptions;       // PGOPTIONS, when set
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"the string's options", " options='-c work_mem=3MB'", "", "", "off 3MB"},
      {"PGOPTIONS", "", "", "-c work_mem=5MB", "off 5MB"},
      // A setting the caller gives keeps its value, ours included.
      {"the caller turns sequential scans on", " options='-c enable_seqscan=on -c work_mem=2MB'",
       "", "", "on 2MB"},
      {"a service entry's options", "service=svc", "-c work_mem=6MB", "", "off 6MB"},
      // The string's own options replace the entry's, as libpq reads them.
      {"a service entry and the string's options", "service=svc options='-c work_mem=7MB'",
       "-c work_mem=6MB", "", "off 7MB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::optional<ScopedEnv> pgoptions;
    if (!c.pgoptions.empty()) {
      pgoptions.emplace("PGOPTIONS", c.pgoptions);
    }
    std::optional<ScopedEnv> serviceFile;
    std::filesystem::path file;
    std::string dsn = testDsn() + c.dsn;
    if (c.dsn.starts_with("service=")) {
      file = writeServiceFile(c.serviceOptions);
      serviceFile.emplace("PGSERVICEFILE", file.string());
      dsn = c.dsn;
    }
    const auto [pooled, onLoop] = shown(dsn);
    EXPECT_EQ(pooled, c.expected);
    EXPECT_EQ(onLoop, c.expected);
    if (!file.empty()) {
      std::filesystem::remove(file);
    }
  }
}

}  // namespace
