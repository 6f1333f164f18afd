// The post routes of quill-mux, end to end: the real binary, the real
// database.
#include <gtest/gtest.h>

#include <sstream>
#include <thread>

#include "quill_mux.hpp"
#include "tcp_proxy.hpp"

namespace quilltest {
namespace {

using testkit::Fetch;

class PostsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new Server(Start()); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  static int port() { return server_->port; }
  static Server* server_;
};
Server* PostsTest::server_ = nullptr;

std::string indented(int64_t id, const std::string& content, const std::string& author) {
  return "{\n\t\t\"id\": " + std::to_string(id) + ",\n\t\t\"content\": " + json::Quote(content) +
         ",\n\t\t\"author\": " + json::Quote(author) + "\n}";
}

TEST_F(PostsTest, CreateThenReadAsIndentedJson) {
  const std::string author = UniqueTag("ann");
  const auto created = Fetch(port(), "POST", "/post", PostJson("hi", author));
  EXPECT_EQ(created.status, 200);
  EXPECT_EQ(created.body, "");
  EXPECT_FALSE(created.headers.Has("Content-Type"));
  const int64_t id = IdByAuthor(author);
  ASSERT_GT(id, 0);

  const auto got = Fetch(port(), "GET", "/post/" + std::to_string(id));
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(got.body, indented(id, "hi", author));

  testkit::Client c(port());
  auto head = c.Request("HEAD", "/post/" + std::to_string(id));
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(head->headers.Get("Content-Length"), std::to_string(got.body.size()));
  EXPECT_EQ(head->body, "");
  // Nothing of a body came after the HEAD answer: the next answer is whole.
  EXPECT_EQ(c.Request("GET", "/post/" + std::to_string(id))->body, got.body);
}

TEST_F(PostsTest, IdentifierInThePath) {
  const std::string author = UniqueTag("ids");
  const int64_t id = Create(port(), "x", author);
  ASSERT_GT(id, 0);
  const std::string n = std::to_string(id);
  for (const std::string& same : {"+" + n, "00" + n, "%2B" + n}) {
    const auto r = Fetch(port(), "GET", "/post/" + same);
    EXPECT_EQ(r.status, 200) << same;
    EXPECT_EQ(r.body, indented(id, "x", author)) << same;
  }
  for (const char* missing : {"abc", "0", "-1", "1x", "%20"}) {
    const auto r = Fetch(port(), "GET", std::string("/post/") + missing);
    EXPECT_EQ(r.status, 404) << missing;
    EXPECT_EQ(r.body, "Cannot get post\n") << missing;
    EXPECT_EQ(r.headers.Get("Content-Type"), "text/plain; charset=utf-8");
  }
  // Beyond the 64-bit range the identifier saturates at the limits.
  Sql("delete from " + kPosts + " where id in (9223372036854775807, -9223372036854775808)");
  Sql("insert into " + kPosts +
      " (id, content, author) values "
      "(9223372036854775807, 'max', 'edge'), (-9223372036854775808, 'min', 'edge')");
  EXPECT_EQ(Fetch(port(), "GET", "/post/99999999999999999999").body,
            indented(INT64_MAX, "max", "edge"));
  EXPECT_EQ(Fetch(port(), "GET", "/post/-99999999999999999999").body,
            indented(INT64_MIN, "min", "edge"));
  Sql("delete from " + kPosts + " where id in (9223372036854775807, -9223372036854775808)");
}

TEST_F(PostsTest, ContentIsStoredAndReadBackByteForByte) {
  const std::string contents[] = {
      "say \"hi\"; drop table posts; --",
      "$1 $2 and \\ and \\\\ and \\n (not a line feed)",
      "caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80",
      "line\nfeed\ttab\r",
      "<script>&amp;</script>",
      "",
  };
  for (const auto& content : contents) {
    const std::string author = UniqueTag("bytes");
    const int64_t id = Create(port(), content, author);
    ASSERT_GT(id, 0) << content;
    EXPECT_EQ(Sql("select content from " + kPosts + " where id = " + std::to_string(id)),
              std::vector<std::string>{content});
    EXPECT_EQ(Fetch(port(), "GET", "/post/" + std::to_string(id)).body,
              indented(id, content, author));
  }
  // The writer's HTML escapes, as the GET body carries them.
  const int64_t html = Create(port(), "a<b &", UniqueTag("html"));
  EXPECT_NE(Fetch(port(), "GET", "/post/" + std::to_string(html)).body.find(R"("a\u003cb \u0026")"),
            std::string::npos);
}

TEST_F(PostsTest, InvalidUtf8InAStringIsReadAsReplacementCharacters) {
  const std::string author = UniqueTag("utf8");
  const std::string body =
      "{\"content\": \"a\xff"
      "b\xc3\", \"author\": \"" +
      author + "\"}";
  const auto r = Fetch(port(), "POST", "/post", body);
  EXPECT_EQ(r.status, 200) << r.body;
  const int64_t id = IdByAuthor(author);
  ASSERT_GT(id, 0);
  EXPECT_EQ(Sql("select content from " + kPosts + " where id = " + std::to_string(id)),
            std::vector<std::string>{"a\xef\xbf\xbd"
                                     "b\xef\xbf\xbd"});
}

TEST_F(PostsTest, BodiesThatAreNotWhatTheyShouldBeStillCreate) {
  const struct {
    std::string body;
    const char* content;
  } cases[] = {
      {"", ""},
      {"not json", ""},
      {"{\"content\": \"kept\", \"author\": 5}", "kept"},  // a number for a text stops the reading
      {"{\"content\": \"x\"", ""},                         // not well-formed: nothing applied
      {"[1, 2]", ""},
  };
  for (const auto& c : cases) {
    const std::string count =
        "select count(*) from " + kPosts + " where author = '' and content = '" + c.content + "'";
    const auto before = std::stoll(Sql(count).at(0));
    const auto r = Fetch(port(), "POST", "/post", c.body);
    EXPECT_EQ(r.status, 200) << c.body;
    EXPECT_EQ(r.body, "") << c.body;
    EXPECT_EQ(std::stoll(Sql(count).at(0)), before + 1) << c.body;
  }
  // An "id" in a POST body is not the row's identifier.
  const std::string author = UniqueTag("forty-two");
  Fetch(port(), "POST", "/post",
        "{\"id\": 42, \"content\": \"c\", \"author\": \"" + author + "\"}");
  const int64_t id = IdByAuthor(author);
  EXPECT_GT(id, 0);
  EXPECT_NE(id, 42);
}

TEST_F(PostsTest, PutMergesOverTheStoredRecord) {
  const std::string author = UniqueTag("put");
  const int64_t id = Create(port(), "old", author);
  const std::string path = "/post/" + std::to_string(id);
  auto r = Fetch(port(), "PUT", path, "{\"content\": \"new\"}");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(Fetch(port(), "GET", path).body, indented(id, "new", author));
  // A body that is not JSON writes the stored values back unchanged.
  EXPECT_EQ(Fetch(port(), "PUT", path, "garbage").status, 200);
  EXPECT_EQ(Fetch(port(), "GET", path).body, indented(id, "new", author));

  EXPECT_EQ(Fetch(port(), "PUT", "/post/0", "{}").body, "Cannot get post\n");
  EXPECT_EQ(Fetch(port(), "PUT", "/post/-5", std::string(5000, 'x')).status, 404);
}

TEST_F(PostsTest, PutWithAnIdInTheBodyUpdatesThatRow) {
  const std::string a = UniqueTag("from");
  const std::string b = UniqueTag("to");
  const int64_t from = Create(port(), "from content", a);
  const int64_t to = Create(port(), "to content", b);
  const auto r = Fetch(port(), "PUT", "/post/" + std::to_string(from),
                       "{\"id\": " + std::to_string(to) + ", \"author\": \"merged\"}");
  EXPECT_EQ(r.status, 200);
  // The row of the body's id gets the path row's stored values with the
  // body merged over them; the path's row stays as it was.
  EXPECT_EQ(Fetch(port(), "GET", "/post/" + std::to_string(to)).body,
            indented(to, "from content", "merged"));
  EXPECT_EQ(Fetch(port(), "GET", "/post/" + std::to_string(from)).body,
            indented(from, "from content", a));
  // A body id with no row is still a success.
  EXPECT_EQ(Fetch(port(), "PUT", "/post/" + std::to_string(from), "{\"id\": -77}").status, 200);
}

TEST_F(PostsTest, DeleteTwice) {
  const int64_t id = Create(port(), "bye", UniqueTag("delete"));
  const std::string path = "/post/" + std::to_string(id);
  const auto first = Fetch(port(), "DELETE", path);
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.body, "");
  const auto second = Fetch(port(), "DELETE", path);
  EXPECT_EQ(second.status, 404);
  EXPECT_EQ(second.body, "Cannot get post\n");
  EXPECT_TRUE(Sql("select id from " + kPosts + " where id = " + std::to_string(id)).empty());
}

TEST_F(PostsTest, RowWithNullAuthorCannotBeRead) {
  const std::string author = UniqueTag("null");
  const int64_t id = Create(port(), "c", author);
  Sql("update " + kPosts + " set author = null where id = " + std::to_string(id));
  EXPECT_EQ(Fetch(port(), "GET", "/post/" + std::to_string(id)).body, "Cannot get post\n");
}

TEST_F(PostsTest, DeclaredBodyBeyondTheBoundIs413BeforeReading) {
  // Only the head is sent: the answer comes without the body.
  testkit::Client c(port());
  c.Send("POST /post HTTP/1.1\r\nHost: x\r\nContent-Length: 1048577\r\n\r\n");
  auto big = c.Read();
  ASSERT_TRUE(big);
  EXPECT_EQ(big->status, 413);
  EXPECT_EQ(big->body, "Request body too large\n");
  EXPECT_EQ(big->headers.Get("Content-Type"), "text/plain; charset=utf-8");

  const int64_t id = Create(port(), "c", UniqueTag("bound"));
  testkit::Client p(port());
  p.Send("PUT /post/" + std::to_string(id) +
         " HTTP/1.1\r\nHost: x\r\nContent-Length: 99999999999\r\n\r\n");
  EXPECT_EQ(p.Read()->status, 413);

  // Exactly at the bound is fine.
  const std::string author = UniqueTag("at-bound");
  std::string body = PostJson("", author);
  body.append((1 << 20) - body.size(), ' ');
  EXPECT_EQ(Fetch(port(), "POST", "/post", body).status, 200);
  EXPECT_GT(IdByAuthor(author), 0);
}

TEST_F(PostsTest, ChunkedBodyFailsTheRequestAndServingGoesOn) {
  const size_t panics = server_->process->Count("] panic: ", true);
  testkit::Client c(port());
  c.Send(
      "POST /post HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
      "2\r\n{}\r\n0\r\n\r\n");
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(r->body, "Internal Server Error\n");
  EXPECT_EQ(r->headers.Get("Content-Type"), "text/plain; charset=utf-8");
  ASSERT_TRUE(server_->process->WaitForCount("] panic: ", panics + 1, 5s, true)) << server_->Log();
  EXPECT_EQ(Fetch(port(), "GET", "/post/0").status, 404);
  // The failure line is followed by the trace of the failing handler, and
  // both come before the request's end line, once that is written.
  std::string log = server_->Log();
  const auto panic = log.rfind("] panic: ");
  ASSERT_NE(panic, std::string::npos);
  const auto open = log.rfind('[', panic);
  ASSERT_NE(open, std::string::npos);
  const std::string id = log.substr(open, panic - open);
  ASSERT_TRUE(server_->process->WaitForOutput(id + "] Returning 500 in ", 5s, true)) << id;
  log = server_->Log();
  EXPECT_NE(log.find("HandlePost", panic), std::string::npos) << log.substr(panic, 2000);
}

TEST_F(PostsTest, ShellAnswersForWhatNoHandlerTakes) {
  const struct {
    const char* method;
    const char* target;
    int status;
    const char* body;
    const char* header;
    const char* value;
  } cases[] = {
      {"GET", "/post/1/", 404, "404 page not found\n", "Content-Type", "text/plain; charset=utf-8"},
      {"GET", "/post/", 404, "404 page not found\n", nullptr, nullptr},
      {"GET", "/posts", 404, "404 page not found\n", nullptr, nullptr},
      {"PATCH", "/post/1", 404, "404 page not found\n", nullptr, nullptr},
      {"POST", "/post/1", 404, "404 page not found\n", nullptr, nullptr},
      {"OPTIONS", "/post/1", 200, "", "Allow", "DELETE, GET, HEAD, PUT, OPTIONS"},
      {"OPTIONS", "/post", 200, "", "Allow", "POST, OPTIONS"},
      {"OPTIONS", "/other", 404, "404 page not found\n", nullptr, nullptr},
      {"GET", "/post//1", 301, "", "Location", "/post/1"},
      {"GET", "/post/./1?a=1", 301, "", "Location", "/post/1?a=1"},
  };
  for (const auto& c : cases) {
    const auto r = Fetch(port(), c.method, c.target);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(r.body, c.body) << c.method << " " << c.target;
    if (c.header != nullptr) {
      EXPECT_EQ(r.headers.Get(c.header), c.value) << c.method << " " << c.target;
    }
  }
  // Redirected requests are neither logged nor routed. A request after them
  // on their connection, so on their event loop, whose lines keep their
  // order, is logged: once its line is written, theirs would be too.
  testkit::Client c(port());
  for (const char* target : {"/post//1", "/post/./1?a=1"}) {
    const auto r = c.Request("GET", target);
    ASSERT_TRUE(r) << target;
    EXPECT_EQ(r->status, 301) << target;
  }
  ASSERT_TRUE(c.Request("GET", "/post/0?after=redirects"));
  ASSERT_TRUE(server_->process->WaitForOutput("Started GET \"/post/0?after=redirects\"", 5s, true))
      << server_->Log();
  const std::string log = server_->Log();
  EXPECT_EQ(log.find("\"/post//1\""), std::string::npos) << log;
  EXPECT_EQ(log.find("\"/post/./1?a=1\""), std::string::npos) << log;
}

TEST_F(PostsTest, ConcurrentCreatesEachGetTheirOwnRow) {
  constexpr int kThreads = 16;
  constexpr int kEach = 25;
  const std::string tag = UniqueTag("many");
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      testkit::Client c(port());
      for (int i = 0; i < kEach; ++i) {
        auto r =
            c.Request("POST", "/post", PostJson(std::to_string(t) + ":" + std::to_string(i), tag));
        if (r && r->status == 200) {
          ++ok;
        }
      }
    });
  }
  for (auto& t : threads) {
    t.join();
  }
  EXPECT_EQ(ok.load(), kThreads * kEach);
  EXPECT_EQ(Sql("select count(distinct content) from " + kPosts + " where author = '" + tag + "'"),
            std::vector<std::string>{std::to_string(kThreads * kEach)});
  EXPECT_EQ(Sql("select count(distinct id) from " + kPosts + " where author = '" + tag + "'"),
            std::vector<std::string>{std::to_string(kThreads * kEach)});
}

// Replaces host and port of a libpq connection string.
std::string withHostPort(const std::string& dsn, const std::string& host, int port) {
  std::string out = "host=" + host + " port=" + std::to_string(port);
  std::istringstream in(dsn);
  for (std::string kv; in >> kv;) {
    if (kv.rfind("host=", 0) != 0 && kv.rfind("port=", 0) != 0) {
      out += " " + kv;
    }
  }
  return out;
}

TEST(UnreachableDatabaseTest, ServesErrorsThenRecoversWithoutARestart) {
  const char* pgPort = std::getenv("QT_TEST_PGPORT");
  ASSERT_NE(pgPort, nullptr) << "QT_TEST_PGPORT is not set: run the tests through scripts/test";
  TcpProxy proxy(std::atoi(pgPort));
  proxy.SetForwarding(false);  // the database refuses every connection
  Server s =
      Start({{"QUILL_DSN", ServiceDsn(withHostPort(testkit::Dsn(), "127.0.0.1", proxy.port()))}});
  const std::string author = UniqueTag("outage");
  EXPECT_EQ(Fetch(s.port, "GET", "/post/1").body, "Cannot get post\n");
  EXPECT_EQ(Fetch(s.port, "PUT", "/post/1", "{}").body, "Cannot get post\n");
  EXPECT_EQ(Fetch(s.port, "DELETE", "/post/1").body, "Cannot get post\n");
  const auto refused = Fetch(s.port, "POST", "/post", PostJson("c", author));
  EXPECT_EQ(refused.status, 500);
  EXPECT_EQ(refused.body, "Cannot create post\n");

  proxy.SetForwarding(true);
  EXPECT_EQ(Fetch(s.port, "POST", "/post", PostJson("c", author)).status, 200);
  const int64_t id = IdByAuthor(author);
  ASSERT_GT(id, 0);
  EXPECT_EQ(Fetch(s.port, "GET", "/post/" + std::to_string(id)).status, 200);
  // A server restart cuts the pooled connections; the next requests connect again.
  proxy.DropAll();
  int status = 0;
  for (int i = 0; i < 3 && status != 200; ++i) {
    status = Fetch(s.port, "GET", "/post/" + std::to_string(id)).status;
  }
  EXPECT_EQ(status, 200);
}

}  // namespace
}  // namespace quilltest
