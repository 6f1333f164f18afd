// Chains that wait: a handler takes a Later and the chain goes on when it is
// continued, after the handler (and the whole pipeline) has returned.
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "captured_texts.hpp"
#include "http/listener.hpp"
#include "http/server.hpp"
#include "in_process.hpp"
#include "testkit.hpp"
#include "varnel/app.hpp"
#include "varnel/stages.hpp"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// What the test does with the Later that the waiting handler took.
using Action = std::function<void(std::optional<varnel::Later>&)>;

struct Case {
  const char* name;
  Action action;
  bool continuedAtOnce;  // inside the handler, before the chain has returned
  int status;
  std::string body;
  bool laterHandlerRuns;
  const char* panic;  // the PANIC line expected, or nullptr
};

void continueWith(std::optional<varnel::Later>& later, std::function<void()> step) {
  later->Continue(std::move(step));
  later.reset();
}

TEST(LaterTest, TheChainGoesOnWhenContinuedAndTheLogSeesTheFinalAnswer) {
  const Case cases[] = {
      {"goes on", [](auto& l) { continueWith(l, [] {}); }, false, 200, "after", true, nullptr},
      {"answers", nullptr, false, 404, "", false, nullptr},
      {"fails", [](auto& l) { continueWith(l, [] { varnel::Fail("later <step>"); }); }, false, 500,
       "", false, "[varnel] PANIC: later <step>\n"},
      {"dropped", [](auto& l) { l.reset(); }, false, 500, "Internal Server Error\n", false,
       nullptr},
      {"at once", [](auto& l) { continueWith(l, [] {}); }, true, 200, "after", true, nullptr},
  };
  testkit::InProcess kit;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    varnel::App app;
    app.Use(varnel::Logger());
    app.Use(varnel::Recovery(/*development=*/false));
    std::optional<varnel::Later> later;
    bool laterHandlerRan = false;
    http::ResponseWriter* writer = nullptr;
    Action action = c.action;
    if (!action) {  // the step answers, which ends the chain
      action = [&writer](auto& l) { continueWith(l, [&writer] { writer->WriteHeader(404); }); };
    }
    app.Routes().Get(
        "/wait",
        [&](varnel::Context& ctx) {
          writer = &ctx.Response();
          later.emplace(ctx);
          EXPECT_EQ(&later->Loop(), &kit.Loop());
          if (c.continuedAtOnce) {
            action(later);
          }
        },
        [&](varnel::Context& ctx) {
          laterHandlerRan = true;
          ctx.Response().Write("after");
        });
    auto request = http::Request::Make("GET", "/wait", {}, {});
    request.remoteAddress = "127.0.0.1:5555";
    http::ResponseWriter w;
    testing::internal::CaptureStdout();
    auto served = kit.Start(app.Handler(), request, w);
    EXPECT_TRUE(w.Deferred());
    if (!c.continuedAtOnce) {
      EXPECT_FALSE(laterHandlerRan);
      EXPECT_FALSE(w.HeaderWritten());
      EXPECT_FALSE(served.Complete());
      action(later);
    }
    EXPECT_TRUE(served.Complete());
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(w.Status(), c.status);
    EXPECT_EQ(w.Body(), c.body);
    EXPECT_EQ(laterHandlerRan, c.laterHandlerRuns);
    // One start line, then (after any PANIC) one end line with the final status.
    const std::string completed = "[varnel] Completed " + std::to_string(c.status) + " " +
                                  std::string(http::ReasonPhrase(c.status)) + " in ";
    EXPECT_THAT(out, testing::StartsWith("[varnel] Started GET /wait for 127.0.0.1:5555\n"));
    ASSERT_THAT(out, HasSubstr(completed));
    EXPECT_EQ(out.find("Completed"), out.rfind("Completed"));
    if (c.panic != nullptr) {
      EXPECT_LT(out.find(c.panic), out.find(completed));
    } else {
      EXPECT_THAT(out, Not(HasSubstr("PANIC")));
    }
  }
}

// A late reply to a request that has already been answered changes nothing.
TEST(LaterTest, AContinuationAfterTheAnswerIsIgnored) {
  varnel::App app;
  app.Use(varnel::Recovery(/*development=*/false));
  std::optional<varnel::Later> later;
  app.Routes().Get("/", [&](varnel::Context& ctx) {
    later.emplace(ctx);
    varnel::Fail("gave up waiting");
  });
  auto request = http::Request::Make("GET", "/", {}, {});
  http::ResponseWriter w;
  testkit::InProcess kit;
  testing::internal::CaptureStdout();
  EXPECT_TRUE(kit.Serve(app.Handler(), request, w));
  testing::internal::GetCapturedStdout();
  ASSERT_EQ(w.Status(), 500);
  bool ran = false;
  later->Continue([&] { ran = true; });
  EXPECT_FALSE(ran);
  EXPECT_EQ(w.Status(), 500);
}

// Through the HTTP core, with each wait continued from another thread at
// once, racing the handler's return: two waits in one chain, the second
// handler using what the first step left, every answer whole and in order.
TEST(LaterServerTest, WaitsContinuedFromOtherThreads) {
  struct Loaded {
    std::string text;
  };
  std::mutex threadsMutex;
  std::vector<std::thread> threads;
  auto elsewhere = [&](std::function<void()> work) {
    std::lock_guard lock(threadsMutex);
    threads.emplace_back(std::move(work));
  };
  // Lines written on the server's loops may follow their answers a little.
  testkit::CapturedTexts lines;
  varnel::App app;
  app.Use(varnel::Recovery(/*development=*/false, varnel::Console(lines.Sink())));
  app.Routes().Get(
      "/item/:id",
      [&](varnel::Context& ctx) {
        varnel::Later later(ctx);
        elsewhere([later, &ctx, id = std::string(ctx.Param("id"))]() mutable {
          later.Continue([&ctx, id] {
            if (id == "fail") {
              varnel::Fail("no such item");
            }
            ctx.Set(Loaded{"item " + id});
          });
        });
      },
      [&](varnel::Context& ctx) {
        varnel::Later later(ctx);
        elsewhere([later, &ctx]() mutable {
          later.Continue([&ctx] { ctx.Response().Write(ctx.Get<Loaded>().text); });
        });
      });
  auto listener = http::ListenTcp("127.0.0.1:0");
  ASSERT_TRUE(listener.ok()) << listener.error().message;
  const int port = listener->Port();
  http::ServerOptions options;
  options.eventLoops = 2;
  http::Server server(app.Handler(), options);
  auto served = std::async(std::launch::async, [&server, l = std::move(*listener)]() mutable {
    return server.Serve(std::move(l));
  });
  {
    testkit::Client client(port);
    for (int i = 0; i < 200; ++i) {
      const bool fail = i == 77;  // one: printing a trace takes a while
      const std::string id = fail ? "fail" : std::to_string(i);
      auto r = client.Request("GET", "/item/" + id);
      ASSERT_TRUE(r.has_value()) << i;
      EXPECT_EQ(r->status, fail ? 500 : 200) << i;
      EXPECT_EQ(r->body, fail ? "" : "item " + id) << i;
    }
  }
  EXPECT_TRUE(lines.WaitForCount("[varnel] PANIC: no such item\n", 1, std::chrono::seconds(5)))
      << lines.All();
  server.Close();
  EXPECT_EQ(served.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  std::lock_guard lock(threadsMutex);
  for (auto& t : threads) {
    t.join();
  }
}

// One application's stages share its console: served on several loops,
// whose lines are gathered per loop, every line arrives whole, a
// failure's trace right after its PANIC line, each request's start before
// its end, and all of them before a line that follows the stop.
TEST(LaterServerTest, StagesLinesStayWholeAndInOrderOnEveryLoop) {
  std::mutex linesMutex;
  std::string written;
  varnel::Console console([&](std::string_view text) {
    std::lock_guard lock(linesMutex);
    written += text;
  });
  varnel::App app;
  app.Use(varnel::Logger(console));
  app.Use(varnel::Recovery(/*development=*/false, console));
  app.Routes().Get("/ok", [](varnel::Context& ctx) { ctx.Response().Write("ok"); });
  app.Routes().Get("/fail", [](varnel::Context&) { varnel::Fail("bad request"); });
  auto listener = http::ListenTcp("127.0.0.1:0");
  ASSERT_TRUE(listener.ok()) << listener.error().message;
  const int port = listener->Port();
  http::ServerOptions options;
  options.eventLoops = 3;
  http::Server server(app.Handler(), options);
  auto served = std::async(std::launch::async, [&server, l = std::move(*listener)]() mutable {
    return server.Serve(std::move(l));
  });
  constexpr int kClients = 4;
  constexpr int kEach = 50;
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([port, c] {
      testkit::Client client(port);
      for (int i = 0; i < kEach; ++i) {
        const bool fail = (i + c) % 25 == 0;  // a few: a trace takes a while
        auto r = client.Request("GET", fail ? "/fail" : "/ok");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, fail ? 500 : 200);
      }
    });
  }
  for (auto& t : clients) {
    t.join();
  }
  server.Shutdown();
  ASSERT_EQ(served.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  console.Log("stopped");

  std::vector<std::string> lines;
  {
    std::lock_guard lock(linesMutex);
    std::istringstream in(written);
    for (std::string line; std::getline(in, line);) {
      lines.push_back(line);
    }
  }
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "[varnel] stopped");
  lines.pop_back();
  const std::regex started(R"(\[varnel\] Started GET (/ok|/fail) for 127\.0\.0\.1:(\d+))");
  const std::regex completed(R"(\[varnel\] Completed (200 OK|500 Internal Server Error) in \S+)");
  std::map<std::string, int> startsByClient;  // by client port: one connection each
  size_t starts = 0;
  size_t completions = 0;
  size_t panics = 0;
  bool inTrace = false;
  for (const auto& line : lines) {
    std::smatch m;
    if (line.rfind("[varnel] ", 0) != 0) {
      EXPECT_TRUE(inTrace) << "a trace line away from its PANIC: " << line;
      continue;
    }
    inTrace = false;
    if (line == "[varnel] PANIC: bad request") {
      ++panics;
      inTrace = true;
    } else if (std::regex_match(line, m, started)) {
      ++starts;
      ++startsByClient[m[2]];
    } else if (std::regex_match(line, m, completed)) {
      ++completions;  // the line names no client: each comes after a start
      EXPECT_LE(completions, starts) << line;
    } else {
      ADD_FAILURE() << "not a whole line: " << line;
    }
  }
  EXPECT_EQ(startsByClient.size(), static_cast<size_t>(kClients));
  EXPECT_EQ(starts, static_cast<size_t>(kClients * kEach));
  EXPECT_EQ(completions, starts);
  EXPECT_EQ(panics, static_cast<size_t>(kClients * kEach / 25));
}

}  // namespace
