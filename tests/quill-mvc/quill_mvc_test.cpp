// quill-mvc as clients see it: the real binary against the test database.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <thread>

#include "json/parse.hpp"
#include "json/write.hpp"
#include "post/data.hpp"
#include "testkit.hpp"

using namespace std::chrono_literals;

namespace {

struct Options {
  std::string runMode = "dev";
  bool copyBody = true;
  bool docs = true;
  std::string extraConf = {};
  std::optional<std::string> dsn = {};  // QT_TEST_DSN when not given
  bool swaggerDir = false;
  std::optional<std::string> eventLoops = {};  // QUILL_EVENT_LOOPS, unset when not given
};

// One quill-mvc process in a directory of its own, with its conf/app.conf.
class Server {
 public:
  explicit Server(const Options& o = {}) : port_(testkit::FreePort()) {
    std::filesystem::create_directories(dir_.path() + "/conf");
    std::ofstream conf(dir_.path() + "/conf/app.conf");
    conf << "appname = quill-mvc\nhttpaddr = 127.0.0.1\nhttpport = " << port_
         << "\nrunmode = " << o.runMode << "\ncopyrequestbody = " << (o.copyBody ? "true" : "false")
         << "\nEnableDocs = " << (o.docs ? "true" : "false") << "\n"
         << o.extraConf;
    conf.close();
    if (o.swaggerDir) {
      std::filesystem::create_directories(dir_.path() + "/swagger");
      std::ofstream(dir_.path() + "/swagger/index.html") << "<html>front end</html>";
    }
    testkit::ProcessOptions po;
    po.cwd = dir_.path();
    po.env["QUILL_DSN"] = o.dsn ? *o.dsn : testkit::Dsn();
    po.env["CAIRN_RUNMODE"] = std::nullopt;
    po.env["QUILL_MAX_BODY_BYTES"] = std::nullopt;
    po.env["QUILL_EVENT_LOOPS"] = o.eventLoops;
    process_ = std::make_unique<testkit::Process>(testkit::Binary("quill-mvc"), po);
    started_ = process_->WaitForOutput("http server Running on") && testkit::WaitForPort(port_);
  }

  bool started() const { return started_; }
  testkit::Process& process() { return *process_; }
  int port() const { return port_; }

  testkit::Response Do(const std::string& method, const std::string& target,
                       const std::string& body = "",
                       const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    return testkit::Fetch(port_, method, target, body, headers);
  }
  // Creates a post through the service; its identifier.
  int64_t Create(const std::string& body) {
    auto r = Do("POST", "/v1/post", body);
    EXPECT_EQ(r.status, 200) << r.body;
    return std::atoll(r.body.c_str());
  }

 private:
  testkit::TempDir dir_;
  int port_;
  std::unique_ptr<testkit::Process> process_;
  bool started_ = false;
};

std::string row(int64_t id) {
  auto rows = testkit::Sql(
      "select coalesce(content, '<NULL>') || '|' || coalesce(author, '<NULL>')"
      " from posts where id = " +
      std::to_string(id));
  return rows.empty() ? "<no row>" : rows[0];
}

int64_t sqlInsert(const std::string& content, const std::string& author) {
  auto rows = testkit::Sql("insert into posts (content, author) values (" + content + ", " +
                           author + ") returning id");
  return rows.empty() ? 0 : std::atoll(rows[0].c_str());
}

const std::regex kPositiveNumber("[1-9][0-9]*");

TEST(QuillMvc, CreateThenReadIndentedInDev) {
  Server s;
  ASSERT_TRUE(s.started()) << s.process().Stderr();
  const auto created = s.Do("POST", "/v1/post", R"({"Content":"hi","Author":"ann"})");
  EXPECT_EQ(created.status, 200);
  EXPECT_EQ(created.headers.Get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(created.headers.Get("Content-Length"), std::to_string(created.body.size()));
  ASSERT_TRUE(std::regex_match(created.body, kPositiveNumber)) << created.body;
  const std::string id = created.body;

  const auto read = s.Do("GET", "/v1/post/" + id);
  EXPECT_EQ(read.status, 200);
  EXPECT_EQ(read.body,
            "{\n  \"Id\": " + id + ",\n  \"Content\": \"hi\",\n  \"Author\": \"ann\"\n}");
  for (const std::string& alias : {"+" + id, "00" + id}) {
    EXPECT_EQ(s.Do("GET", "/v1/post/" + alias).body, read.body) << alias;
  }
  EXPECT_EQ(row(std::stoll(id)), "hi|ann");
}

TEST(QuillMvc, ProdAnswersCompactJson) {
  Server s({.runMode = "prod"});
  ASSERT_TRUE(s.started()) << s.process().Stderr();
  const int64_t id = s.Create(R"({"content":"a<b","author":"bo"})");
  EXPECT_EQ(s.Do("GET", "/v1/post/" + std::to_string(id)).body,
            "{\"Id\":" + std::to_string(id) + ",\"Content\":\"a\\u003cb\",\"Author\":\"bo\"}");
  EXPECT_EQ(s.Do("PUT", "/v1/post/" + std::to_string(id), "{}").body, "\"update success!\"");
  EXPECT_FALSE(s.Do("GET", "/v1/post/1").headers.Has("Server"));
}

// Answers that depend only on the route and the identifier's text.
TEST(QuillMvc, RoutesAndIdentifiers) {
  Server s;
  ASSERT_TRUE(s.started()) << s.process().Stderr();
  struct Case {
    const char* method;
    const char* target;
    const char* body;
    int status;
    const char* answer;  // exact body, or a fragment for the HTML pages
  };
  const Case cases[] = {
      {"GET", "/v1/post/abc", "", 200, "null"},
      {"GET", "/v1/post/0", "", 200, "null"},
      {"GET", "/v1/post/-0", "", 200, "null"},
      {"GET", "/v1/post/9223372036854775807", "", 200, "{}"},
      {"GET", "/v1/post/99999999999999999999", "", 200, "{}"},
      {"PUT", "/v1/post/abc", R"({"Content":"x"})", 200, "{}"},
      {"PUT", "/v1/post/9223372036854775807", R"({"Content":"x"})", 200, "\"update success!\""},
      {"DELETE", "/v1/post/abc", "", 200, "\"delete success!\""},
      {"DELETE", "/v1/post/9223372036854775807", "", 200, "\"delete success!\""},
      {"GET", "/v1/post", "", 404, "<title>Page Not Found</title>"},
      {"GET", "/v1/post/", "", 404, "<title>Page Not Found</title>"},
      {"PUT", "/v1/post", "", 404, "<title>Page Not Found</title>"},
      {"DELETE", "/v1/post/", "", 404, "<title>Page Not Found</title>"},
      {"POST", "/v1/post/5", "", 404, "<title>Page Not Found</title>"},
      {"GET", "/v1/Post/1", "", 404, "<title>Page Not Found</title>"},
      {"GET", "/post/1", "", 404, "<title>Page Not Found</title>"},
      {"PATCH", "/v1/post/1", "", 404, "<title>Page Not Found</title>"},
      {"OPTIONS", "/v1/post/1", "", 404, "<title>Page Not Found</title>"},
      {"PROPFIND", "/v1/post/1", "", 405, "Method Not Allowed\n"},
  };
  for (const Case& c : cases) {
    const auto r = s.Do(c.method, c.target, c.body);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    if (c.status == 404) {
      EXPECT_NE(r.body.find(c.answer), std::string::npos) << c.method << " " << c.target;
    } else {
      EXPECT_EQ(r.body, c.answer) << c.method << " " << c.target;
    }
  }
  const auto propfind = s.Do("PROPFIND", "/v1/post/1");
  EXPECT_EQ(propfind.headers.Get("Content-Type"), "text/plain; charset=utf-8");
  const auto head = s.Do("HEAD", "/v1/post/1");
  EXPECT_EQ(head.status, 404);

  // Both create paths reach Post: a trailing slash and a dotted last segment.
  for (const char* target : {"/v1/post/", "/v1/post.json"}) {
    const auto r = s.Do("POST", target, R"({"Content":"via","Author":"path"})");
    ASSERT_TRUE(std::regex_match(r.body, kPositiveNumber)) << target << ": " << r.body;
    EXPECT_EQ(row(std::stoll(r.body)), "via|path") << target;
  }
}

TEST(QuillMvc, UpdateReplacesBothTextsOfTheRowTheBodyNames) {
  Server s;
  ASSERT_TRUE(s.started()) << s.process().Stderr();
  const int64_t a = s.Create(R"({"Content":"one","Author":"ann"})");
  const int64_t b = s.Create(R"({"Content":"two","Author":"bob"})");
  const std::string pathA = "/v1/post/" + std::to_string(a);

  EXPECT_EQ(s.Do("PUT", pathA, R"({"Content":"new"})").body, "\"update success!\"");
  EXPECT_EQ(row(a), "new|") << "no merge: the author is emptied";

  EXPECT_EQ(s.Do("PUT", pathA, "{\"Id\":" + std::to_string(b) + ",\"author\":\"zed\"}").body,
            "\"update success!\"");
  EXPECT_EQ(row(a), "new|") << "the body's Id wins over the path";
  EXPECT_EQ(row(b), "|zed");

  EXPECT_EQ(s.Do("PUT", pathA, "not json").body, "\"update success!\"");
  EXPECT_EQ(row(a), "|") << "an unreadable body changes nothing of the record";
}

TEST(QuillMvc, DeleteAlwaysSucceedsAndHonoursMethodOverride) {
  Server s;
  ASSERT_TRUE(s.started()) << s.process().Stderr();
  const int64_t a = s.Create(R"({"Content":"x"})");
  const int64_t b = s.Create(R"({"Content":"y"})");
  const int64_t c = s.Create(R"({"Content":"z"})");
  const std::string pathA = "/v1/post/" + std::to_string(a);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(s.Do("DELETE", pathA).body, "\"delete success!\"");
    EXPECT_EQ(row(a), "<no row>");
  }
  EXPECT_EQ(s.Do("GET", pathA).body, "{}");

  EXPECT_EQ(s.Do("POST", "/v1/post/" + std::to_string(b) + "?_method=DELETE").body,
            "\"delete success!\"");
  EXPECT_EQ(row(b), "<no row>");
  EXPECT_EQ(
      s.Do("POST", "/v1/post/" + std::to_string(c) + "?_method=PUT", R"({"Content":"put"})").body,
      "\"update success!\"");
  EXPECT_EQ(row(c), "put|");
  EXPECT_EQ(s.Do("DELETE", "/v1/post/abc", "{\"id\":" + std::to_string(c) + "}").body,
            "\"delete success!\"");
  EXPECT_EQ(row(c), "<no row>") << "the body's id names the row";
}

TEST(QuillMvc, BodiesThatCannotBeReadStoreEmptyTexts) {
  Server s;
  ASSERT_TRUE(s.started()) << s.process().Stderr();
  for (const char* body : {"", "[1,2]", "{\"Content\":", "{\"Author\":7,\"Content\":\"c\"}"}) {
    const int64_t id = s.Create(body);
    ASSERT_GT(id, 0) << body;
    EXPECT_EQ(row(id), "|") << body;
  }
  const int64_t partial = s.Create(R"({"Author":"kept","Content":5,"id":1})");
  EXPECT_EQ(row(partial), "|kept") << "members before the number stay applied";
  const int64_t ignored = s.Create(R"({"Id":424242,"Content":"c"})");
  EXPECT_NE(ignored, 424242);
}

TEST(QuillMvc, WithoutCopyRequestBodyTheActionsSeeNoBody) {
  Server s({.copyBody = false});
  ASSERT_TRUE(s.started()) << s.process().Stderr();
  const int64_t id = s.Create(R"({"Content":"lost","Author":"lost"})");
  ASSERT_GT(id, 0);
  EXPECT_EQ(row(id), "|");
}

TEST(QuillMvc, CopiedBodyIsBounded) {
  {
    Server s;
    ASSERT_TRUE(s.started()) << s.process().Stderr();
    const std::string wrap = R"({"Content":"")";
    std::string fits = R"({"Content":")" + std::string((1 << 20) - 14, 'x') + "\"}";
    ASSERT_EQ(fits.size(), size_t{1} << 20);
    const auto ok = s.Do("POST", "/v1/post", fits);
    ASSERT_TRUE(std::regex_match(ok.body, kPositiveNumber)) << ok.status;
    EXPECT_EQ(testkit::Sql("select length(content) from posts where id = " + ok.body)[0],
              std::to_string((1 << 20) - 14));
    const auto tooBig = s.Do("POST", "/v1/post", fits + " ");
    EXPECT_EQ(tooBig.status, 413);
    // A read's line comes after any line of the refused create.
    s.Do("GET", "/v1/post/0");
    ASSERT_TRUE(s.process().WaitForCount("Called GET", 1));
    EXPECT_EQ(s.process().Count("Called Post"), 1U) << "the action did not run";
  }
  Server small({.extraConf = "maxcopybodybytes = 64\n"});
  ASSERT_TRUE(small.started()) << small.process().Stderr();
  // An identifier no post has: the tests share one table, and a body of
  // spaces would blank the post another test is checking.
  const std::string nobody = "/v1/post/9223372036854775807";
  EXPECT_EQ(small.Do("PUT", nobody, std::string(65, ' ')).status, 413);
  EXPECT_EQ(small.Do("PUT", nobody, std::string(64, ' ')).status, 200);
}

TEST(QuillMvc, ServerErrorsAnswerTheirSeventeenMembers) {
  Server s;
  ASSERT_TRUE(s.started()) << s.process().Stderr();
  const auto r = s.Do("POST", "/v1/post", R"({"Content":"nul \u0000 byte"})");
  EXPECT_EQ(r.status, 200);
  const std::string names[] = {
      "Severity",         "Code",          "Message", "Detail", "Hint",   "Position",
      "InternalPosition", "InternalQuery", "Where",   "Schema", "Table",  "Column",
      "DataTypeName",     "Constraint",    "File",    "Line",   "Routine"};
  std::string pattern = "\\{";
  for (size_t i = 0; i < std::size(names); ++i) {
    pattern +=
        std::string(i == 0 ? "" : ",") + "\\n  \"" + names[i] + "\": \"(?:[^\"\\\\]|\\\\.)*\"";
  }
  pattern += "\\n\\}";
  EXPECT_TRUE(std::regex_match(r.body, std::regex(pattern))) << r.body;
  EXPECT_NE(r.body.find("\"Severity\": \"ERROR\""), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("\"Code\": \"22021\""), std::string::npos) << r.body;
}

// A database that refuses every write: the writes answer the server's
// error (DELETE still answers its success text), reads go on working.
TEST(QuillMvc, RefusedWritesAnswerTheErrorButDeleteStillSucceeds) {
  const int64_t id = sqlInsert("'stays'", "'put'");
  Server s({.runMode = "prod",
            .dsn = testkit::Dsn() + " options='-c default_transaction_read_only=on'"});
  ASSERT_TRUE(s.started()) << s.process().Stderr();
  const std::string path = "/v1/post/" + std::to_string(id);
  for (const auto& [method, target] :
       {std::pair{"POST", "/v1/post"}, std::pair{"PUT", path.c_str()}}) {
    const auto r = s.Do(method, target, R"({"Content":"x"})");
    EXPECT_EQ(r.status, 200) << method;
    EXPECT_NE(r.body.find(R"("Code":"25006")"), std::string::npos) << method << ": " << r.body;
  }
  EXPECT_EQ(s.Do("DELETE", path).body, "\"delete success!\"");
  EXPECT_EQ(row(id), "stays|put") << "nothing was changed or deleted";
  EXPECT_EQ(s.Do("GET", path).body,
            "{\"Id\":" + std::to_string(id) + ",\"Content\":\"stays\",\"Author\":\"put\"}");
}

TEST(QuillMvc, ConsoleShowsCreatesAndReadsOnly) {
  Server s;
  ASSERT_TRUE(s.started()) << s.process().Stderr();
  const int64_t id = s.Create(R"({"Content":"c"})");
  const std::string path = "/v1/post/" + std::to_string(id);
  s.Do("GET", path);
  s.Do("GET", "/v1/post/0");
  // The lines of a request follow its answer, in order with the other
  // lines of its connection's loop: one more read on the same connection
  // prints after any line of the update's and the delete's.
  testkit::Client client(s.port());
  ASSERT_TRUE(client.Request("PUT", path, "{}"));
  ASSERT_TRUE(client.Request("DELETE", path));
  ASSERT_TRUE(client.Request("GET", "/v1/post/0"));
  ASSERT_TRUE(s.process().WaitForCount("Called GET\n", 3));
  const std::string out = s.process().Stdout();
  EXPECT_EQ(testkit::Occurrences(out, "Called Post\n"), 1U) << out;
  EXPECT_EQ(testkit::Occurrences(out, "Called GET\n"), 3U) << out;
  EXPECT_EQ(testkit::Occurrences(out, "Called"), 4U) << out;
}

// Requests one after another, each on a connection of its own (so on any
// event loop): each action's line and the request's line come in the order
// of the requests.
TEST(QuillMvc, LinesOfRequestsOnDifferentConnectionsComeInTheirOrder) {
  Server s;
  ASSERT_TRUE(s.started()) << s.process().Stderr();
  const size_t before = s.process().Stdout().size();
  std::vector<std::string> expected;
  constexpr int kRounds = 8;
  for (int i = 0; i < kRounds; ++i) {
    const int64_t id = s.Create(R"({"Content":"c"})");
    const std::string path = "/v1/post/" + std::to_string(id);
    EXPECT_EQ(s.Do("GET", path).status, 200);
    expected.insert(expected.end(), {"Called Post", "POST /v1/post", "Called GET", "GET " + path});
  }
  ASSERT_TRUE(s.process().WaitForCount("| 200 |", size_t{2} * kRounds)) << s.process().Stdout();
  std::istringstream lines(s.process().Stdout().substr(before));
  std::vector<std::string> seen;
  for (std::string line; std::getline(lines, line);) {
    if (line == "Called Post" || line == "Called GET") {
      seen.push_back(line);
    } else if (const auto at = line.find(" | POST /v1/post"); at != std::string::npos) {
      seen.emplace_back("POST /v1/post");
    } else if (const auto get = line.find(" | GET /v1/post/"); get != std::string::npos) {
      const auto path = line.substr(get + 7);
      seen.push_back("GET " + path.substr(0, path.find(' ')));
    }
  }
  EXPECT_EQ(seen, expected) << s.process().Stdout().substr(before);
}

// Rows are shared with the services that speak plain SQL through the post
// store: each side reads what the other wrote, unchanged.
TEST(QuillMvc, RowsOfThePostStoreReadBackUnchanged) {
  Server s({.runMode = "prod"});
  ASSERT_TRUE(s.started()) << s.process().Stderr();
  auto db = post::Db::Open(testkit::Dsn());
  ASSERT_TRUE(db.ok()) << db.error().message;

  post::Post theirs{0, "quote \" back\\slash <tag> & ünï \xE2\x80\xA8", "mux"};
  ASSERT_TRUE(theirs.create(*db).ok());
  const auto read = s.Do("GET", "/v1/post/" + std::to_string(theirs.Id));
  EXPECT_EQ(read.body, "{\"Id\":" + std::to_string(theirs.Id) +
                           ",\"Content\":\"quote \\\" back\\\\slash \\u003ctag\\u003e \\u0026 "
                           "ünï \\u2028\",\"Author\":\"mux\"}");

  const int64_t mine =
      s.Create(R"({"content":"from mvc \"q\" \\ \u00e9 \ud83d\ude00","author":"mvc"})");
  auto back = post::retrieve(*db, mine);
  ASSERT_TRUE(back.ok()) << back.error().message;
  EXPECT_EQ(back->Content, "from mvc \"q\" \\ \xC3\xA9 \xF0\x9F\x98\x80");
  EXPECT_EQ(back->Author, "mvc");

  // A row that another program wrote with plain SQL and a NULL author.
  const int64_t nullAuthor = sqlInsert("'has null'", "null");
  EXPECT_EQ(s.Do("GET", "/v1/post/" + std::to_string(nullAuthor)).body,
            "{\"Id\":" + std::to_string(nullAuthor) + ",\"Content\":\"has null\",\"Author\":\"\"}");
}

TEST(QuillMvc, DatabaseDownAtStartThenFirstModelCallExits) {
  const int closed = testkit::FreePort();
  Server s({.dsn = "host=127.0.0.1 port=" + std::to_string(closed) +
                   " user=quill dbname=quill sslmode=disable"});
  ASSERT_TRUE(s.started()) << s.process().Stderr();
  const std::string err = s.process().Stderr();
  EXPECT_NE(
      err.find("[ORM]register db Ping `default`, connection to server at \"127.0.0.1\", port " +
               std::to_string(closed) + " failed: Connection refused"),
      std::string::npos)
      << err;

  EXPECT_EQ(s.Do("GET", "/docs").status, 200) << "no model call, no exit";
  EXPECT_EQ(s.Do("GET", "/v1/post/abc").body, "null");
  EXPECT_TRUE(s.process().Running());

  // The action's line, gathered on its loop, is written before the ORM's
  // message and the exit.
  const auto r = s.Do("POST", "/v1/post", R"({"Content":"c"})");
  EXPECT_EQ(r.status, 0) << "no answer: the process ended";
  EXPECT_EQ(s.process().Wait(10s), 2);
  const std::string out = s.process().Stdout();
  const auto called = out.find("Called Post\n");
  const auto message = out.find("must have one register DataBase alias named `default`\n");
  ASSERT_NE(message, std::string::npos) << out;
  ASSERT_NE(called, std::string::npos) << out;
  EXPECT_LT(called, message) << out;
}

// SIGTERM while an update waits for the database (another session holds
// the row): the stop waits for it, its answer and its line go out, and the
// program ends 0.
TEST(QuillMvc, ASignalLetsAnAnswerWaitingForTheDatabaseFinish) {
  Server s;
  ASSERT_TRUE(s.started()) << s.process().Stderr();
  const int64_t id = s.Create(R"({"Content":"before","Author":"a"})");
  const std::string path = "/v1/post/" + std::to_string(id);
  std::thread holder([id] {
    testkit::Sql("begin; select id from posts where id = " + std::to_string(id) +
                 " for update; select pg_sleep(1.2); commit");
  });
  std::vector<std::string> holderPid;
  for (int i = 0; i < 500 && holderPid.empty(); ++i) {
    holderPid = testkit::Sql(
        "select pid from pg_stat_activity where pid <> pg_backend_pid()"
        " and state = 'active' and query like '%pg_sleep(1.2)%'");
    std::this_thread::sleep_for(10ms);
  }
  const bool held = holderPid.size() == 1;
  testkit::Response answer;
  std::thread request([&] { answer = s.Do("PUT", path, R"({"Content":"after","Author":"b"})"); });
  // The update waits for the row before the signal comes.
  const bool waiting = held && testkit::WaitForSessionBlockedBy(std::stoi(holderPid[0]));
  s.process().Signal(SIGTERM);
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(s.process().Running()) << "the stop did not wait";
  request.join();
  holder.join();
  ASSERT_TRUE(held);
  EXPECT_TRUE(waiting);
  EXPECT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(s.process().Wait(10s), 0) << s.process().Stdout();
  EXPECT_EQ(row(id), "after|b");
  EXPECT_NE(s.process().Stdout().find("| 200 |"), std::string::npos);
  EXPECT_NE(s.process().Stdout().find("PUT " + path), std::string::npos) << s.process().Stdout();
}

TEST(QuillMvc, EventLoopsFromTheEnvironment) {
  for (const std::string bad : {"0", "-2", "many", "1025"}) {
    Server s({.eventLoops = bad});
    EXPECT_FALSE(s.started()) << bad;
    EXPECT_EQ(s.process().Wait(10s), 1) << bad;
    EXPECT_NE(s.process().Stderr().find(
                  "QUILL_EVENT_LOOPS must be a whole number from 1 to 1024, not \"" + bad + "\""),
              std::string::npos)
        << s.process().Stderr();
  }
  // One loop serves requests whose database calls overlap.
  Server one({.eventLoops = "1"});
  ASSERT_TRUE(one.started()) << one.process().Stderr();
  std::vector<std::thread> clients;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 8; ++t) {
    clients.emplace_back([&, t] {
      const std::string content = "loop " + std::to_string(t);
      const int64_t id = one.Create(R"({"Content":")" + content + R"(","Author":"ann"})");
      const auto r = one.Do("GET", "/v1/post/" + std::to_string(id));
      if (r.body.find(content) == std::string::npos) {
        ++wrong;
      }
    });
  }
  for (auto& c : clients) {
    c.join();
  }
  EXPECT_EQ(wrong, 0);
}

TEST(QuillMvc, DocumentsOnDocs) {
  Server s;
  ASSERT_TRUE(s.started()) << s.process().Stderr();
  for (const char* target : {"/docs", "/docs/", "/docs/Root"}) {
    const auto r = s.Do("GET", target);
    EXPECT_EQ(r.status, 200) << target;
    EXPECT_EQ(
        r.body.rfind(
            R"({"apiVersion":"1.0.0","swaggerVersion":"1.2","apis":[{"path":"/post","description":"Operations about Post\n"}],"info":{"title":)",
            0),
        0U)
        << target << ": " << r.body;
    EXPECT_EQ(r.headers.Get("Content-Type"), "application/json;charset=UTF-8");
    EXPECT_EQ(r.headers.Get("Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(r.headers.Get("Content-Length"), std::to_string(r.body.size()));
  }
  for (const char* target : {"/docs/post", "/docs/post/"}) {
    const auto r = s.Do("GET", target);
    EXPECT_EQ(r.status, 200) << target;
    EXPECT_EQ(
        r.body.rfind(
            R"({"apiVersion":"1.0.0","swaggerVersion":"1.2","basePath":"/v1","resourcePath":"/post","produces":[)",
            0),
        0U)
        << r.body;
    const std::regex paths(R"re("path":"([^"]*)")re");
    std::vector<std::string> found;
    for (auto it = std::sregex_iterator(r.body.begin(), r.body.end(), paths);
         it != std::sregex_iterator(); ++it) {
      found.push_back((*it)[1]);
    }
    EXPECT_EQ(found,
              (std::vector<std::string>{"/post/", "/post/{id}", "/post/{id}", "/post/{id}"}));
    EXPECT_EQ(r.headers.Get("Access-Control-Allow-Origin"), "*");
  }
  for (const char* target : {"/docs/Post", "/docs/x", "/docs/post/x"}) {
    const auto r = s.Do("GET", target);
    EXPECT_EQ(r.status, 404) << target;
    EXPECT_EQ(r.body, "") << target;
    EXPECT_FALSE(r.headers.Has("Content-Type")) << target;
  }
  for (const char* method : {"HEAD", "POST"}) {
    const auto r = s.Do(method, "/docs");
    EXPECT_EQ(r.status, 404) << method;
    EXPECT_EQ(r.headers.Get("Content-Type"), "text/html; charset=utf-8") << "the 404 page";
  }
}

TEST(QuillMvc, DocsAbsentWhenDisabled) {
  Server s({.docs = false});
  ASSERT_TRUE(s.started()) << s.process().Stderr();
  const auto r = s.Do("GET", "/docs");
  EXPECT_EQ(r.status, 404);
  EXPECT_NE(r.body.find("Page Not Found"), std::string::npos);
}

TEST(QuillMvc, SwaggerDirectoryOnlyInDev) {
  {
    Server s({.swaggerDir = true});
    ASSERT_TRUE(s.started()) << s.process().Stderr();
    const auto bare = s.Do("GET", "/swagger");
    EXPECT_EQ(bare.status, 302);
    EXPECT_EQ(bare.headers.Get("Location"), "/swagger/");
    const auto index = s.Do("GET", "/swagger/");
    EXPECT_EQ(index.status, 200);
    EXPECT_EQ(index.body, "<html>front end</html>");
    const auto none = s.Do("GET", "/swagger/none.js");
    EXPECT_EQ(none.status, 404);
    EXPECT_EQ(none.body, "404 page not found\n");
  }
  Server prod({.runMode = "prod", .swaggerDir = true});
  ASSERT_TRUE(prod.started()) << prod.process().Stderr();
  const auto r = prod.Do("GET", "/swagger/");
  EXPECT_EQ(r.status, 404);
  EXPECT_NE(r.body.find("Page Not Found"), std::string::npos);
}

// The same rows through the services on the post store: what one service
// writes, the other reads back unchanged, and changes made through one are
// seen by the other.
struct OtherService {
  const char* binary;
  bool bindOption;  // -bind host:port (quill-mux), else HOST and PORT
};

class QuillMvcWith : public ::testing::TestWithParam<OtherService> {};

TEST_P(QuillMvcWith, ShareRowsBothWays) {
  Server mvc({.runMode = "prod"});
  ASSERT_TRUE(mvc.started()) << mvc.process().Stderr();
  const int port = testkit::FreePort();
  testkit::ProcessOptions po;
  if (GetParam().bindOption) {
    po.args = {"-bind", "127.0.0.1:" + std::to_string(port)};
  } else {
    po.env["HOST"] = "127.0.0.1";
    po.env["PORT"] = std::to_string(port);
  }
  po.env["QUILL_DSN"] = testkit::Dsn();
  for (const char* name : {"PELLUM_BIND", "LISTEN_PID", "LISTEN_FDS", "EINHORN_MASTER_PID",
                           "QUILL_MAX_BODY_BYTES", "VARNEL_ENV"}) {
    po.env.try_emplace(name, std::nullopt);
  }
  testkit::TempDir cwd;
  po.cwd = cwd.path();
  testkit::Process other(testkit::Binary(GetParam().binary), po);
  ASSERT_TRUE(testkit::WaitForPort(port)) << other.Stderr();

  // Their create answers without the identifier: find the row by a unique
  // author.
  const std::string author =
      std::string(GetParam().binary) + "-" + std::to_string(::getpid()) + "-" +
      std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
  const std::string content = "tab\there \"q\" <b> & \\ \xC3\xBC \xE2\x80\xA9";
  ASSERT_EQ(
      testkit::Fetch(port, "POST", "/post",
                     "{\"content\":" + json::Quote(content) + ",\"author\":\"" + author + "\"}")
          .status,
      200);
  const auto ids = testkit::Sql("select id from posts where author = '" + author + "'");
  ASSERT_EQ(ids.size(), 1U);
  const std::string& id = ids[0];
  EXPECT_EQ(
      mvc.Do("GET", "/v1/post/" + id).body,
      "{\"Id\":" + id + ",\"Content\":" + json::Quote(content) + ",\"Author\":\"" + author + "\"}");

  // Written by quill-mvc, read by the other in its own JSON form.
  const int64_t mine = mvc.Create("{\"Content\":" + json::Quote(content) + ",\"Author\":\"mvc\"}");
  const std::string item = "/post/" + std::to_string(mine);
  const auto read = testkit::Fetch(port, "GET", item);
  ASSERT_EQ(read.status, 200) << read.body;
  auto theirs = json::Parse(read.body);
  ASSERT_TRUE(theirs.ok()) << read.body;
  ASSERT_EQ(theirs->members().size(), 3U);
  EXPECT_EQ(theirs->members()[0].key, "id");
  EXPECT_EQ(theirs->members()[0].value.int64(), mine);
  EXPECT_EQ(theirs->members()[1].value.text(), content);
  EXPECT_EQ(theirs->members()[2].value.text(), "mvc");

  // Changed through the other, seen by quill-mvc; deleted through quill-mvc,
  // gone for the other.
  ASSERT_EQ(testkit::Fetch(port, "PUT", item, R"({"content":"changed","author":"them"})").status,
            200);
  EXPECT_EQ(mvc.Do("GET", "/v1/post/" + std::to_string(mine)).body,
            "{\"Id\":" + std::to_string(mine) + ",\"Content\":\"changed\",\"Author\":\"them\"}");
  EXPECT_EQ(mvc.Do("DELETE", "/v1/post/" + std::to_string(mine)).body, "\"delete success!\"");
  EXPECT_EQ(testkit::Fetch(port, "GET", item).status, 404);
}

INSTANTIATE_TEST_SUITE_P(PostStoreServices, QuillMvcWith,
                         ::testing::Values(OtherService{"quill-mux", true},
                                           OtherService{"quill-inject", false}),
                         [](const auto& param) {
                           return std::string(param.param.bindOption ? "QuillMux" : "QuillInject");
                         });

}  // namespace
