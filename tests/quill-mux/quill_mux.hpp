#pragma once
// Starting quill-mux for a test, and the requests the tests share.
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "json/write.hpp"
#include "testkit.hpp"

namespace quilltest {

using namespace std::chrono_literals;

// The tests keep their rows in a schema of their own, so tests of other
// programs running at the same time on the shared database never see them
// (and a row this suite puts at the 64-bit limit never surprises them).
inline constexpr const char* kSchema = "quill_mux_test";
// The table, as the tests' own SQL names it.
inline const std::string kPosts = std::string(kSchema) + ".posts";

// Creates the schema and its posts table once per process.
inline void EnsureTable() {
  static const bool ready = testkit::EnsurePostsTable(kSchema);
  EXPECT_TRUE(ready) << "cannot create " << kPosts;
}

// The service's connection string: the test database, with the tests'
// schema first on the search path.
inline std::string ServiceDsn(const std::string& base = testkit::Dsn()) {
  EnsureTable();
  return base + " options='-csearch_path=" + kSchema + "'";
}

// SQL on the test database.
inline std::vector<std::string> Sql(const std::string& statement) {
  EnsureTable();
  return testkit::Sql(statement);
}

struct Server {
  int port = 0;
  std::unique_ptr<testkit::Process> process;

  // The log so far (standard error).
  std::string Log() const { return process->Stderr(); }
};

// Starts quill-mux on a free port of 127.0.0.1 (unless `args` name the
// address) with QUILL_DSN set to the test database, and waits until it
// serves.
inline Server Start(std::map<std::string, std::optional<std::string>> env = {},
                    std::vector<std::string> args = {}) {
  Server s;
  testkit::ProcessOptions options;
  if (args.empty()) {
    s.port = testkit::FreePort();
    options.args = {"-bind", "127.0.0.1:" + std::to_string(s.port)};
  } else {
    options.args = std::move(args);
  }
  options.env = std::move(env);
  options.env.try_emplace("QUILL_DSN", ServiceDsn());
  for (const char* name : {"PELLUM_BIND", "PORT", "LISTEN_PID", "LISTEN_FDS", "EINHORN_MASTER_PID",
                           "QUILL_MAX_BODY_BYTES"}) {
    options.env.try_emplace(name, std::nullopt);
  }
  s.process = std::make_unique<testkit::Process>(testkit::Binary("quill-mux"), options);
  EXPECT_TRUE(s.process->WaitForOutput("Starting Pellum on", 10s, true)) << s.process->Stderr();
  return s;
}

// A text no other test (or earlier run) uses, to find this test's rows.
inline std::string UniqueTag(const std::string& base) {
  static std::atomic<int> counter{0};
  return base + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + "-" +
         std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
}

inline std::string PostJson(const std::string& content, const std::string& author) {
  return "{\"content\": " + json::Quote(content) + ", \"author\": " + json::Quote(author) + "}";
}

// The identifier of the one row whose author is `author`, -1 if none.
inline int64_t IdByAuthor(const std::string& author) {
  const auto ids = Sql("select id from " + kPosts + " where author = '" + author + "'");
  return ids.size() == 1 ? std::stoll(ids[0]) : -1;
}

// Creates a post through the service; its identifier (found by its
// author, which must be unique).
inline int64_t Create(int port, const std::string& content, const std::string& author) {
  const auto r = testkit::Fetch(port, "POST", "/post", PostJson(content, author));
  EXPECT_EQ(r.status, 200) << r.body;
  return IdByAuthor(author);
}

}  // namespace quilltest
