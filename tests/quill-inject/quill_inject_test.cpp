// quill-inject as a running program against the test database: the route
// table with Retrieve, the JSON answers and bindings, PUT over the stored
// post, the pipeline's lines, a database that cannot be reached, and rows
// shared with quill-mux.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "json/parse.hpp"
#include "json/write.hpp"
#include "testkit.hpp"

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

namespace {

using Env = std::map<std::string, std::optional<std::string>>;

// The suite keeps its rows in a schema of its own, so that the tests of the
// other post services, running at the same time on the same database, and
// this suite never see each other's rows.
const char* const kSchema = "quill_inject_test";
const std::string kPosts = std::string(kSchema) + ".posts";

std::vector<std::string> sql(const std::string& statement) {
  static const bool ready = testkit::EnsurePostsTable(kSchema);
  EXPECT_TRUE(ready) << "cannot create " << kPosts;
  return testkit::Sql(statement);
}

// The services' connection string: the test database, this suite's schema
// first on the search path.
std::string serviceDsn() {
  sql("select 1");
  return testkit::Dsn() + " options='-csearch_path=" + kSchema + "'";
}

const char* const kJsonType = "application/json; charset=UTF-8";

// The line that ends each request.
const std::string kCompleted = "[varnel] Completed ";

// SQL text literal.
std::string quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    out += c == '\'' ? std::string("''") : std::string(1, c);
  }
  return out + "'";
}

std::string insertPost(const std::string& content, const std::string& author) {
  return sql("insert into " + kPosts + " (content, author) values (" + quoted(content) + ", " +
             quoted(author) + ") returning id")
      .at(0);
}

// content|author of a row, or "" when there is none.
std::string row(const std::string& id) {
  auto rows = sql("select content || '|' || author from " + kPosts + " where id = " + id);
  return rows.empty() ? "" : rows.at(0);
}

class Server {
 public:
  explicit Server(Env env = {}) {
    port_ = testkit::FreePort();
    env["PORT"] = std::to_string(port_);
    env["HOST"] = "127.0.0.1";
    if (!env.count("QUILL_DSN")) {
      env["QUILL_DSN"] = serviceDsn();
    }
    if (!env.count("VARNEL_ENV")) {
      env["VARNEL_ENV"] = std::nullopt;
    }
    testkit::ProcessOptions options;
    options.env = std::move(env);
    options.cwd = dir_.path();
    process_ = std::make_unique<testkit::Process>(testkit::Binary("quill-inject"), options);
  }
  bool Ready() { return process_->WaitForOutput("listening on") && testkit::WaitForPort(port_); }
  int port() const { return port_; }
  fs::path dir() const { return dir_.path(); }
  std::string Out() { return process_->Stdout(); }
  testkit::Process& process() { return *process_; }
  // Waits until `requests` requests in all have their end line written: a
  // request's lines may be written a little after its answer went out.
  bool WaitCompleted(size_t requests) { return process_->WaitForCount(kCompleted, requests); }
  testkit::Response Do(const std::string& method, const std::string& target,
                       const std::string& body = "",
                       const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    return testkit::Fetch(port_, method, target, body, headers);
  }

 private:
  testkit::TempDir dir_;
  int port_ = 0;
  std::unique_ptr<testkit::Process> process_;
};

class QuillInjectTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new Server(Env{{"QUILL_MAX_BODY_BYTES", "4096"}});
    ASSERT_TRUE(server_->Ready()) << server_->Out();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  static Server* server_;
};
Server* QuillInjectTest::server_ = nullptr;

TEST_F(QuillInjectTest, GetAnswersThePostAsCompactJson) {
  const std::string id = insertPost("a<b & \"c\"", "ann");
  const std::string json =
      "{\"id\":" + id + ",\"content\":\"a\\u003cb \\u0026 \\\"c\\\"\",\"author\":\"ann\"}";
  struct Case {
    std::string target;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"/post/" + id, 200, json},
      {"/post/" + id + "/", 200, json},
      {"/post/+" + id, 200, json},
      {"/post/00" + id, 200, json},
      {"/post/" + id + "?x=1", 200, json},
      {"/post/abc", 404, ""},  // looked up as 0
      {"/post/99999999999", 404, ""},
      {"/post/", 404, "404 page not found\n"},
      {"/post", 404, "404 page not found\n"},
      {"/post/" + id + "/x", 404, "404 page not found\n"},
  };
  for (const auto& c : cases) {
    auto r = server_->Do("GET", c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(r.body, c.body) << c.target;
    if (c.status == 200) {
      EXPECT_EQ(r.headers.Get("Content-Type"), kJsonType) << c.target;
    }
  }
  testkit::Client client(server_->port());
  auto head = client.Request("HEAD", "/post/" + id);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->headers.Get("Content-Type"), kJsonType);
  EXPECT_EQ(head->headers.Get("Content-Length"), std::to_string(json.size()));
  EXPECT_EQ(head->body, "");
}

TEST_F(QuillInjectTest, IdentifiersBeyondTheRangeSaturate) {
  sql("delete from " + kPosts + " where id = 9223372036854775807");
  sql("insert into " + kPosts + " (id, content, author) values (9223372036854775807, 'max', 'm')");
  auto r = server_->Do("GET", "/post/" + std::string(20, '9'));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"id":9223372036854775807,"content":"max","author":"m"})");
  sql("delete from " + kPosts + " where id = 9223372036854775807");
}

TEST_F(QuillInjectTest, PostStoresTheFirstJsonValueOfAnyBody) {
  struct Case {
    const char* name;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    const char* stored;  // content|author of the new row; nullptr: no row
  };
  const Case cases[] = {
      {"object", R"({"content":"hi-1","author":"ann"})", {}, 200, "hi-1|ann"},
      {"text/plain",
       R"({"content":"hi-2","author":"bo"})",
       {{"Content-Type", "text/plain"}},
       200,
       "hi-2|bo"},
      {"trailing text",
       R"({"content":"hi-3","author":"cy"} and then {"content":"no"})",
       {},
       200,
       "hi-3|cy"},
      {"id ignored", R"({"id":5,"content":"hi-4","author":"di"})", {}, 200, "hi-4|di"},
      {"empty", "", {}, 200, "|"},
      {"not json", "hello there", {}, 200, "|"},
      {"wrong kind kept going", R"({"content":"hi-5","author":7})", {}, 200, "hi-5|"},
      {"too large", R"({"content":")" + std::string(5000, 'x') + "\"}", {}, 413, nullptr},
  };
  for (const auto& c : cases) {
    // (Below the row another test keeps at the 64-bit limit for a moment.)
    const std::string before =
        sql("select coalesce(max(id), 0) from " + kPosts + " where id < 9223372036854775807").at(0);
    auto r =
        server_->Do("POST", c.name == std::string("empty") ? "/post/" : "/post", c.body, c.headers);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.body, c.status == 413 ? "Request body too large\n" : "") << c.name;
    // The suite's other tests may add rows meanwhile: count this case's.
    const std::string match = c.stored != nullptr ? "content || '|' || author = " + quoted(c.stored)
                                                  : "content = repeat('x', 5000)";
    const auto made =
        sql("select count(*) from " + kPosts + " where id > " + before + " and " + match);
    EXPECT_EQ(made.at(0), c.stored != nullptr ? "1" : "0") << c.name;
  }
}

TEST_F(QuillInjectTest, PutReadsTheBodyOverTheStoredPost) {
  const std::string id = insertPost("old", "ann");
  const std::string other = insertPost("other", "zed");
  struct Case {
    const char* name;
    std::string body;
    const char* after;
  };
  const Case cases[] = {
      {"content only", R"({"content":"new"})", "new|ann"},
      {"both", R"({"content":"c2","author":"bo"})", "c2|bo"},
      {"id stays the path's", R"({"id":)" + other + R"(,"author":"cy"})", "c2|cy"},
      {"empty body", "", "c2|cy"},
      {"malformed", "{\"content\":", "c2|cy"},
      {"null keeps", R"({"content":null,"author":"di"})", "c2|di"},
  };
  for (const auto& c : cases) {
    auto r = server_->Do("PUT", "/post/" + id, c.body);
    EXPECT_EQ(r.status, 200) << c.name;
    EXPECT_EQ(r.body, "") << c.name;
    EXPECT_EQ(row(id), c.after) << c.name;
  }
  EXPECT_EQ(row(other), "other|zed");
  auto missing = server_->Do("PUT", "/post/99999999999", R"({"content":"x"})");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "");
  // A missing post comes before a body too large.
  auto missingLarge =
      server_->Do("PUT", "/post/99999999999", R"({"content":")" + std::string(5000, 'x') + "\"}");
  EXPECT_EQ(missingLarge.status, 404);
  EXPECT_EQ(missingLarge.body, "");
  auto large =
      server_->Do("PUT", "/post/" + id, R"({"content":")" + std::string(5000, 'x') + "\"}");
  EXPECT_EQ(large.status, 413);
  EXPECT_EQ(large.body, "Request body too large\n");
  EXPECT_EQ(row(id), "c2|di");
}

TEST_F(QuillInjectTest, DeleteRemovesOnce) {
  const std::string id = insertPost("bye", "ann");
  auto first = server_->Do("DELETE", "/post/" + id);
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.body, "");
  EXPECT_EQ(row(id), "");
  auto second = server_->Do("DELETE", "/post/" + id);
  EXPECT_EQ(second.status, 404);
  EXPECT_EQ(second.body, "");
}

TEST_F(QuillInjectTest, OtherMethodsAndPathsAreNotFound) {
  for (const auto& [method, target] :
       std::vector<std::pair<std::string, std::string>>{{"POST", "/post/7"},
                                                        {"PATCH", "/post/7"},
                                                        {"GET", "/"},
                                                        {"PUT", "/post"},
                                                        {"DELETE", "/post/"},
                                                        {"OPTIONS", "/post"}}) {
    auto r = server_->Do(method, target);
    EXPECT_EQ(r.status, 404) << method << " " << target;
    EXPECT_EQ(r.body, "404 page not found\n") << method << " " << target;
    EXPECT_EQ(r.headers.Get("Content-Type"), "text/plain; charset=utf-8");
  }
}

// On a server of its own, so that no other test's request lines, which may
// follow their answers a little, fall among these.
TEST(QuillInjectLogTest, OneStartedAndOneCompletedLinePerRequest) {
  Server server;
  ASSERT_TRUE(server.Ready()) << server.Out();
  const std::string before = server.Out();
  // Each request's lines are written before the next request is made: on
  // another connection it may be served on another loop, whose lines could
  // otherwise come between them.
  const struct {
    const char* method;
    const char* target;
    const char* body;
  } requests[] = {{"GET", "/post/99999999999", ""},
                  {"POST", "/post", R"({"content":"log","author":"l"})"},
                  {"GET", "/nowhere", ""}};
  size_t made = 0;
  for (const auto& r : requests) {
    server.Do(r.method, r.target, r.body);
    ASSERT_TRUE(server.WaitCompleted(++made)) << r.target << "\n" << server.Out();
  }
  const std::string out = server.Out().substr(before.size());
  EXPECT_EQ(testkit::Occurrences(out, "[varnel] Started "), 3u) << out;
  EXPECT_EQ(testkit::Occurrences(out, kCompleted), 3u) << out;
  EXPECT_THAT(out, testing::ContainsRegex(
                       "\\[varnel\\] Started GET /post/99999999999 for 127\\.0\\.0\\.1:[0-9]+\n"
                       "\\[varnel\\] Completed 404 Not Found in [0-9.]+(ns|µs|ms|s)\n"));
  EXPECT_THAT(out, testing::ContainsRegex("\\[varnel\\] Completed 200 OK in "));
  // Nothing but the framework's lines.
  for (size_t at = 0; at < out.size();) {
    const size_t end = out.find('\n', at);
    EXPECT_EQ(out.compare(at, 9, "[varnel] "), 0) << out.substr(at, end - at);
    at = end == std::string::npos ? out.size() : end + 1;
  }
}

// Requests one after another, each on a connection of its own and so on
// any event loop, without waiting for their lines: the log shows each
// request's start and end lines before the next request's.
TEST(QuillInjectLogTest, RequestsOnDifferentConnectionsLogInTheirOrder) {
  Server server;
  ASSERT_TRUE(server.Ready()) << server.Out();
  const std::string before = server.Out();
  constexpr int kRequests = 24;
  for (int i = 0; i < kRequests; ++i) {
    EXPECT_EQ(server.Do("GET", "/post/" + std::to_string(90000000 + i)).status, 404);
  }
  ASSERT_TRUE(server.WaitCompleted(kRequests)) << server.Out();
  std::istringstream lines(server.Out().substr(before.size()));
  std::vector<std::string> seen;
  for (std::string line; std::getline(lines, line);) {
    seen.push_back(line.substr(0, line.find(" for ")).substr(0, line.find(" in ")));
  }
  std::vector<std::string> expected;
  for (int i = 0; i < kRequests; ++i) {
    expected.push_back("[varnel] Started GET /post/" + std::to_string(90000000 + i));
    expected.emplace_back("[varnel] Completed 404 Not Found");
  }
  EXPECT_EQ(seen, expected) << server.Out().substr(before.size());
}

TEST(QuillInjectStaticTest, AFileInPublicShadowsAPost) {
  Server server;
  const std::string id = insertPost("shadowed", "ann");
  fs::create_directories(server.dir() / "public" / "post");
  std::ofstream(server.dir() / "public" / "post" / id) << "static text";
  ASSERT_TRUE(server.Ready()) << server.Out();
  auto r = server.Do("GET", "/post/" + id);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "static text");
  EXPECT_TRUE(server.process().WaitForOutput("[varnel] [Static] Serving /post/" + id + "\n", 5s))
      << server.Out();
  // Other methods are not served from "public".
  EXPECT_EQ(server.Do("DELETE", "/post/" + id).status, 200);
}

TEST(QuillInjectDatabaseTest, UnreachableDatabase) {
  // A port nothing listens on: every statement fails, the program runs on.
  Server server(Env{{"QUILL_DSN", "host=127.0.0.1 port=" + std::to_string(testkit::FreePort()) +
                                      " dbname=none user=none sslmode=disable connect_timeout=2"},
                    {"VARNEL_ENV", "production"}});
  ASSERT_TRUE(server.Ready()) << server.Out();
  EXPECT_THAT(server.Out(), HasSubstr(" (production)\n"));
  EXPECT_EQ(server.Do("GET", "/post/1").status, 404);
  EXPECT_EQ(server.Do("PUT", "/post/1", "{}").status, 404);
  EXPECT_EQ(server.Do("DELETE", "/post/1").status, 404);
  auto created = server.Do("POST", "/post", R"({"content":"x"})");
  EXPECT_EQ(created.status, 500);
  EXPECT_EQ(created.body, "");
}

TEST(QuillInjectStartTest, APortThatIsTakenEndsWithStatusOne) {
  Server first;
  ASSERT_TRUE(first.Ready());
  testkit::ProcessOptions options;
  options.env = {
      {"PORT", std::to_string(first.port())}, {"HOST", "127.0.0.1"}, {"QUILL_DSN", serviceDsn()}};
  testkit::Process second(testkit::Binary("quill-inject"), options);
  auto status = second.Wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 1);
  EXPECT_THAT(second.Stdout(), testing::ContainsRegex("^\\[varnel\\] listening on 127.0.0.1:[0-9]+ "
                                                      "\\(development\\)\n\\[varnel\\] .+\n$"));
}

TEST(QuillInjectStartTest, EventLoopsFromTheEnvironment) {
  for (const std::string bad : {"0", "-2", "many", "1025"}) {
    testkit::ProcessOptions options;
    options.env = {{"PORT", std::to_string(testkit::FreePort())},
                   {"HOST", "127.0.0.1"},
                   {"QUILL_DSN", serviceDsn()},
                   {"QUILL_EVENT_LOOPS", bad}};
    testkit::Process p(testkit::Binary("quill-inject"), options);
    EXPECT_EQ(p.Wait(), 1) << bad;
    EXPECT_THAT(p.Stderr(), HasSubstr("QUILL_EVENT_LOOPS must be a whole number from 1 to 1024, "
                                      "not \"" +
                                      bad + "\""));
    EXPECT_THAT(p.Stdout(), Not(HasSubstr("listening on")));
  }
  // One loop serves requests whose statements overlap, each chain waiting
  // twice for an update.
  Server one(Env{{"QUILL_EVENT_LOOPS", "1"}});
  ASSERT_TRUE(one.Ready()) << one.Out();
  std::vector<std::thread> clients;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 8; ++t) {
    clients.emplace_back([&, t] {
      const std::string id = insertPost("old", "ann");
      const std::string content = "loop " + std::to_string(t);
      if (one.Do("PUT", "/post/" + id, R"({"content":")" + content + "\"}").status != 200 ||
          one.Do("GET", "/post/" + id).body.find(content) == std::string::npos) {
        ++wrong;
      }
    });
  }
  for (auto& c : clients) {
    c.join();
  }
  EXPECT_EQ(wrong, 0);
}

// What quill-mux writes, quill-inject reads back unchanged, and the reverse.
TEST(QuillInjectWithQuillMux, ShareRowsBothWays) {
  Server inject;
  ASSERT_TRUE(inject.Ready()) << inject.Out();
  const int muxPort = testkit::FreePort();
  testkit::ProcessOptions options;
  options.args = {"-bind", "127.0.0.1:" + std::to_string(muxPort)};
  options.env = {{"QUILL_DSN", serviceDsn()},  {"PELLUM_BIND", std::nullopt},
                 {"PORT", std::nullopt},       {"LISTEN_PID", std::nullopt},
                 {"LISTEN_FDS", std::nullopt}, {"QUILL_MAX_BODY_BYTES", std::nullopt}};
  testkit::Process mux(testkit::Binary("quill-mux"), options);
  ASSERT_TRUE(testkit::WaitForPort(muxPort)) << mux.Stderr();

  const std::string content = "tab\there \"q\" <b> & \\ \xC3\xBC \xE2\x80\xA9 'quote'";
  // Neither service answers a create with its identifier: find the rows by
  // their authors.
  const std::string author = "mux-" + std::to_string(::getpid());
  ASSERT_EQ(
      testkit::Fetch(muxPort, "POST", "/post",
                     "{\"content\":" + json::Quote(content) + ",\"author\":\"" + author + "\"}")
          .status,
      200);
  const std::string byMux =
      sql("select max(id) from " + kPosts + " where author = " + quoted(author)).at(0);
  auto read = inject.Do("GET", "/post/" + byMux);
  ASSERT_EQ(read.status, 200);
  EXPECT_EQ(read.body, "{\"id\":" + byMux + ",\"content\":" + json::Quote(content) +
                           ",\"author\":\"" + author + "\"}");

  const std::string other = "inject-" + std::to_string(::getpid());
  ASSERT_EQ(inject
                .Do("POST", "/post",
                    "{\"content\":" + json::Quote(content) + ",\"author\":\"" + other + "\"}")
                .status,
            200);
  const std::string byInject =
      sql("select max(id) from " + kPosts + " where author = " + quoted(other)).at(0);
  auto back = testkit::Fetch(muxPort, "GET", "/post/" + byInject);
  ASSERT_EQ(back.status, 200) << back.body;
  auto theirs = json::Parse(back.body);
  ASSERT_TRUE(theirs.ok()) << back.body;
  ASSERT_EQ(theirs->members().size(), 3u);
  EXPECT_EQ(theirs->members()[0].value.int64(), std::stoll(byInject));
  EXPECT_EQ(theirs->members()[1].value.text(), content);
  EXPECT_EQ(theirs->members()[2].value.text(), other);

  // Changed through one, seen by the other.
  ASSERT_EQ(inject.Do("PUT", "/post/" + byMux, R"({"content":"changed"})").status, 200);
  auto changed = json::Parse(testkit::Fetch(muxPort, "GET", "/post/" + byMux).body);
  ASSERT_TRUE(changed.ok());
  EXPECT_EQ(changed->members()[1].value.text(), "changed");
  EXPECT_EQ(changed->members()[2].value.text(), author);
}

}  // namespace
