#include "pellum/mux.hpp"

#include <gtest/gtest.h>

#include <future>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "captured_texts.hpp"
#include "http/server.hpp"
#include "pellum/failure.hpp"
#include "testkit.hpp"

namespace pellum {
namespace {

// Collects what the layers log, text by text.
using Captured = testkit::CapturedTexts;

class MuxTest : public ::testing::Test {
 protected:
  MuxTest() { Build(false); }

  void Build(bool colour) {
    MuxOptions options;
    options.idPrefix = "host/AbCdEfGhIj";
    options.colour = colour;
    options.log = Log(captured_.Sink());
    mux_ = std::make_unique<Mux>(std::move(options));
    mux_->Get("/post/:id", [](Context& ctx, http::ResponseWriter& w, http::Request&) {
      w.Header().Set("Content-Type", "application/json");
      w.Write("get " + std::string(ctx.Param("id")) + " " + std::string(ctx.RequestId()));
    });
    mux_->Post("/post", [](http::ResponseWriter& w, http::Request&) { w.Write("created"); });
    mux_->Put("/post/:id", [](Context&, http::ResponseWriter&, http::Request&) {});
    mux_->Delete("/post/:id", [](Context&, http::ResponseWriter&, http::Request&) {});
    mux_->Get("/fail", [](http::ResponseWriter& w, http::Request&) {
      w.Header().Set("X-Partial", "yes");
      w.Write("half an answer");
      Fail("cannot go on");
    });
    mux_->Get("/throw", [](http::ResponseWriter&, http::Request&) -> void {
      throw std::out_of_range("plain exception");
    });
    mux_->Get("/teapot", [](http::ResponseWriter& w, http::Request&) { w.WriteHeader(418); });
  }

  http::ResponseWriter Dispatch(const std::string& method, const std::string& target) {
    auto req = http::Request::Make(method, target);
    http::ResponseWriter w;
    mux_->ServeHTTP(req, w);
    return w;
  }

  Captured captured_;
  std::unique_ptr<Mux> mux_;
};

TEST_F(MuxTest, RoutesByMethodAndPatternWithParameters) {
  auto get = Dispatch("GET", "/post/42?x=1");
  EXPECT_EQ(get.Status(), 200);
  EXPECT_EQ(get.Body(), "get 42 host/AbCdEfGhIj-000001");
  EXPECT_EQ(Dispatch("HEAD", "/post/42").Status(), 200);  // GET routes take HEAD
  EXPECT_EQ(Dispatch("POST", "/post").Body(), "created");
  // Parameters are matched on the decoded path.
  EXPECT_EQ(Dispatch("GET", "/post/%34%32").Body(), "get 42 host/AbCdEfGhIj-000004");
}

TEST_F(MuxTest, UnroutedRequestsAnswer404NeverA405) {
  for (const auto& [method, target] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/post/1/"},
           {"GET", "/post/"},
           {"GET", "/posts"},
           {"PATCH", "/post/1"},
           {"POST", "/post/1"},
           {"GET", "/post"},
           {"BREW", "/post/1"},
           {"OPTIONS", "/other"},
       }) {
    auto w = Dispatch(method, target);
    EXPECT_EQ(w.Status(), 404) << method << " " << target;
    EXPECT_EQ(w.Body(), "404 page not found\n") << method << " " << target;
    EXPECT_EQ(w.Header().Get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_FALSE(w.Header().Has("Allow"));
  }
}

TEST_F(MuxTest, OptionsListsTheMethodsOfThePathSorted) {
  auto one = Dispatch("OPTIONS", "/post/1");
  EXPECT_EQ(one.Status(), 200);
  EXPECT_EQ(one.Header().Get("Allow"), "DELETE, GET, HEAD, PUT, OPTIONS");
  EXPECT_EQ(one.Body(), "");
  // Headers the router set stay, as the shell only swaps status and body.
  EXPECT_EQ(one.Header().Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(Dispatch("OPTIONS", "/post").Header().Get("Allow"), "POST, OPTIONS");
}

TEST_F(MuxTest, OptionsRouteOfItsOwnAndOtherStatusesPassUnchanged) {
  mux_->Options("/own", [](http::ResponseWriter& w, http::Request&) {
    w.WriteHeader(404);
    w.Write("mine");
  });
  mux_->Get("/own", [](http::ResponseWriter&, http::Request&) {});
  auto own = Dispatch("OPTIONS", "/own");
  // The OPTIONS route answered itself: its 404 is not a missing route, but
  // the router did not record anything either, so it passes.
  EXPECT_EQ(own.Status(), 404);
  EXPECT_EQ(own.Body(), "mine");
}

TEST_F(MuxTest, NonCanonicalPathsRedirectWithoutLoggingOrCounting) {
  const struct {
    const char* target;
    const char* location;
  } cases[] = {
      {"/post//1", "/post/1"},
      {"/post/./1", "/post/1"},
      {"/post/x/../1", "/post/1"},
      {"/../post/1", "/post/1"},
      {"/post/%2E/1", "/post/1"},
      {"//post/1?a=b&c", "/post/1?a=b&c"},
      {"/post/1/.", "/post/1"},
      {"/post/1/./", "/post/1/"},
      {"/a//b%20c/", "/a/b%20c/"},
      {"/a/..", "/"},
      {"", "/"},
      {"/post//1?", "/post/1?"},
  };
  for (const auto& c : cases) {
    auto w = Dispatch("GET", c.target);
    EXPECT_EQ(w.Status(), 301) << c.target;
    EXPECT_EQ(w.Header().Get("Location"), c.location) << c.target;
  }
  EXPECT_EQ(captured_.Texts().size(), 0U);
  // The first request that is served still gets number 1.
  EXPECT_EQ(Dispatch("GET", "/post/1").Body(), "get 1 host/AbCdEfGhIj-000001");
  // CONNECT is not redirected.
  EXPECT_EQ(Dispatch("CONNECT", "//x").Status(), 404);
}

TEST_F(MuxTest, BrokenEscapeIsABadRequest) {
  auto w = Dispatch("GET", "/post/%zz");
  EXPECT_EQ(w.Status(), 400);
  EXPECT_TRUE(w.ClosesAfter());
}

TEST_F(MuxTest, LogsStartAndEndLinesWithoutColours) {
  Dispatch("GET", "/post/7?q=\"x\"");
  Dispatch("GET", "/teapot");
  Dispatch("POST", "/nothing");
  const auto texts = captured_.Texts();
  ASSERT_EQ(texts.size(), 6U);
  const std::string stamp = R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\.\d{6} )";
  EXPECT_TRUE(std::regex_match(
      texts[0],
      std::regex(
          stamp +
          R"(\[host/AbCdEfGhIj-000001\] Started GET "/post/7\?q=\\"x\\"" from 127\.0\.0\.1:1234\n)")))
      << texts[0];
  EXPECT_TRUE(std::regex_match(
      texts[1],
      std::regex(stamp + R"(\[host/AbCdEfGhIj-000001\] Returning 200 in [0-9.]+(ns|µs|ms)\n)")))
      << texts[1];
  EXPECT_NE(texts[3].find("-000002] Returning 418 in "), std::string::npos) << texts[3];
  EXPECT_NE(texts[5].find("-000003] Returning 404 in "), std::string::npos) << texts[5];
  EXPECT_EQ(captured_.All().find('\x1b'), std::string::npos);
}

TEST_F(MuxTest, ColoursWrapEachElementAndItsTrailingSpace) {
  Build(true);
  Dispatch("GET", "/post/7");
  Dispatch("GET", "/fail");
  const auto all = captured_.All();
  EXPECT_NE(all.find("\x1b[30;1m[host/AbCdEfGhIj-000001] \x1b[0mStarted \x1b[35;1mGET \x1b[0m"
                     "\x1b[34m\"/post/7\" \x1b[0mfrom 127.0.0.1:1234\n"),
            std::string::npos)
      << all;
  EXPECT_NE(
      all.find(
          "\x1b[30;1m[host/AbCdEfGhIj-000001] \x1b[0mReturning \x1b[32;1m200\x1b[0m in \x1b[32m"),
      std::string::npos)
      << all;
  EXPECT_NE(
      all.find("\x1b[30;1m[host/AbCdEfGhIj-000002] \x1b[0m\x1b[31;1mpanic: cannot go on\x1b[0m\n"),
      std::string::npos)
      << all;
  EXPECT_NE(all.find("Returning \x1b[31;1m500\x1b[0m in "), std::string::npos) << all;
}

TEST_F(MuxTest, RecoveryAnswers500WithATraceAndServingGoesOn) {
  auto failed = Dispatch("GET", "/fail");
  EXPECT_EQ(failed.Status(), 500);
  EXPECT_EQ(failed.Body(), "Internal Server Error\n");
  EXPECT_EQ(failed.Header().Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_FALSE(failed.Header().Has("X-Partial"));  // what the handler wrote is gone
  auto thrown = Dispatch("GET", "/throw");
  EXPECT_EQ(thrown.Status(), 500);
  EXPECT_EQ(Dispatch("GET", "/post/3").Status(), 200);

  const auto texts = captured_.Texts();
  // start, panic, trace, end for each failure
  ASSERT_GE(texts.size(), 8U);
  EXPECT_NE(texts[1].find("[host/AbCdEfGhIj-000001] panic: cannot go on\n"), std::string::npos);
  EXPECT_NE(texts[2].find("0# "), std::string::npos) << texts[2];
  // The trace of a Failure is taken where it was raised: the handler's
  // own frames are in it.
  EXPECT_NE(texts[2].find("MuxTest"), std::string::npos) << texts[2];
  EXPECT_NE(texts[3].find("Returning 500"), std::string::npos);
  EXPECT_NE(texts[5].find("panic: plain exception\n"), std::string::npos);
  EXPECT_NE(texts[6].find("0# "), std::string::npos);
}

// Naming a trace's frames reads the binary's debug information: once for
// the process, not once per failure.
TEST(RecoveryMemoryTest, RepeatedFailuresKeepMemoryFlat) {
  std::string lastTrace;
  MuxOptions options;
  options.log = Log([&](std::string_view text) {
    if (text.find("0# ") != std::string_view::npos) {
      lastTrace = text;
    }
  });
  Mux mux(std::move(options));
  mux.Get("/fail", [](http::ResponseWriter&, http::Request&) { Fail("cannot go on"); });
  const auto failOnce = [&] {
    auto req = http::Request::Make("GET", "/fail");
    http::ResponseWriter w;
    mux.ServeHTTP(req, w);
    EXPECT_EQ(w.Status(), 500);
  };
  failOnce();
  const size_t afterFirst = testkit::ResidentBytes();
  // Each on a thread of its own, as the core's pool starts and ends threads.
  for (int i = 0; i < 300; ++i) {
    std::thread(failOnce).join();
  }
  if (!testkit::kSanitizedAllocator) {
    EXPECT_LT(testkit::ResidentBytes(), afterFirst + size_t{4} * 1024 * 1024);
  }
  EXPECT_NE(lastTrace.find("RepeatedFailuresKeepMemoryFlat"), std::string::npos) << lastTrace;
}

TEST_F(MuxTest, IdentifiersAreUniqueUnderConcurrency) {
  constexpr int kThreads = 8;
  constexpr int kEach = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        Dispatch("GET", "/post/1");
      }
    });
  }
  for (auto& t : threads) {
    t.join();
  }
  std::set<std::string> ids;
  for (const auto& text : captured_.Texts()) {
    ASSERT_EQ(text.back(), '\n');  // every text is whole lines
  }
  std::istringstream all(captured_.All());
  for (std::string line; std::getline(all, line);) {
    const auto open = line.find('[');
    ASSERT_NE(open, std::string::npos);
    if (line.find("Started") != std::string::npos) {
      ids.insert(line.substr(open, line.find(']') - open));
    }
  }
  EXPECT_EQ(ids.size(), static_cast<size_t>(kThreads * kEach));
  EXPECT_TRUE(ids.count("[host/AbCdEfGhIj-001600"));
}

// Served by the core on several loops, whose lines are gathered per loop
// round: every line arrives whole with the text it always had, each
// request's start before its end, and all of them before the line that
// follows the stop.
TEST_F(MuxTest, ServedRequestsLogWholeLinesInOrderAllBeforeTheStop) {
  auto listener = http::ListenTcp("127.0.0.1:0");
  ASSERT_TRUE(listener.ok()) << listener.error().message;
  const int port = listener->Port();
  http::ServerOptions options;
  options.eventLoops = 3;
  http::Server server([this](http::Request& r, http::ResponseWriter& w) { mux_->ServeHTTP(r, w); },
                      options);
  auto served = std::async(std::launch::async, [&server, l = std::move(*listener)]() mutable {
    return server.Serve(std::move(l));
  });
  constexpr int kClients = 6;
  constexpr int kEach = 60;
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([port, c] {
      testkit::Client client(port);
      for (int i = 0; i < kEach; ++i) {
        const bool teapot = (i + c) % 3 == 0;
        auto r = client.Request("GET", teapot ? "/teapot" : "/post/" + std::to_string(i));
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, teapot ? 418 : 200);
      }
    });
  }
  for (auto& t : clients) {
    t.join();
  }
  server.Shutdown();
  ASSERT_EQ(served.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  mux_->log().Print("stopped");

  const std::regex started(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\.\d{6} \[host/AbCdEfGhIj-(\d{6})\] )"
                           R"re(Started GET "(/teapot|/post/\d+)" from 127\.0\.0\.1:\d+)re");
  const std::regex returning(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\.\d{6} \[host/AbCdEfGhIj-(\d{6})\] )"
                             R"(Returning (\d{3}) in [0-9.]+(ns|µs|ms|s))");
  std::map<std::string, std::string> open;  // id -> target, between its two lines
  std::set<std::string> done;
  std::istringstream lines(captured_.All());
  std::string line;
  std::vector<std::string> all;
  while (std::getline(lines, line)) {
    all.push_back(line);
  }
  ASSERT_FALSE(all.empty());
  EXPECT_NE(all.back().find(" stopped"), std::string::npos) << all.back();
  all.pop_back();
  for (const auto& l : all) {
    std::smatch m;
    if (std::regex_match(l, m, started)) {
      EXPECT_TRUE(open.emplace(m[1], m[2]).second) << l;
    } else if (std::regex_match(l, m, returning)) {
      const auto it = open.find(m[1]);
      ASSERT_NE(it, open.end()) << "end before start: " << l;
      EXPECT_EQ(m[2], it->second == "/teapot" ? "418" : "200") << l;
      done.insert(it->first);
      open.erase(it);
    } else {
      ADD_FAILURE() << "not a whole request line: " << l;
    }
  }
  EXPECT_TRUE(open.empty());
  EXPECT_EQ(done.size(), static_cast<size_t>(kClients * kEach));
}

}  // namespace
}  // namespace pellum
