// Responses finished after the handler returned (http::Later): the later
// steps run under the mux's recovery layer, and the request log's end line
// shows the final status.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "captured_texts.hpp"
#include "http/server.hpp"
#include "in_process.hpp"
#include "pellum/failure.hpp"
#include "pellum/mux.hpp"
#include "testkit.hpp"

namespace pellum {
namespace {

using namespace std::chrono_literals;
using http::Later;

// Collects what the layers log, text by text.
using Captured = testkit::CapturedTexts;

// A mux whose one route defers and leaves the Later to the test.
class LaterTest : public ::testing::Test {
 protected:
  LaterTest() {
    MuxOptions options;
    options.idPrefix = "h/Id";
    options.log = Log(captured_.Sink());
    mux_ = std::make_unique<Mux>(std::move(options));
    mux_->Get("/defer", [this](http::ResponseWriter& w, http::Request&) { later_ = w.Defer(); });
  }

  void Serve() {
    req_ = http::Request::Make("GET", "/defer");
    kit_.Start([this](http::Request& r, http::ResponseWriter& w) { mux_->ServeHTTP(r, w); }, req_,
               w_);
    ASSERT_TRUE(later_);
    EXPECT_TRUE(w_.Deferred());
    EXPECT_EQ(&later_->Loop(), &kit_.Loop());
  }

  testkit::InProcess kit_;
  Captured captured_;
  std::unique_ptr<Mux> mux_;
  http::Request req_;
  http::ResponseWriter w_;
  std::optional<Later> later_;
};

TEST_F(LaterTest, EndLineFollowsTheFinishWithItsStatusAndCopiesFinishOnce) {
  Serve();
  EXPECT_EQ(captured_.Count("Started GET"), 1U);
  EXPECT_EQ(captured_.Count("Returning"), 0U);  // not answered yet
  Later copy = *later_;
  later_.reset();
  copy.Finish([&] {
    w_.WriteHeader(201);
    w_.Write("made");
  });
  EXPECT_EQ(w_.Status(), 201);
  EXPECT_EQ(captured_.Count("[h/Id-000001] Returning 201 in "), 1U) << captured_.All();
  int ranAgain = 0;
  Later again = copy;
  again.Finish([&] { ++ranAgain; });
  EXPECT_FALSE(again.Run([&] { ++ranAgain; }));
  EXPECT_EQ(ranAgain, 0);
  EXPECT_EQ(w_.Body(), "made");
  EXPECT_EQ(captured_.Count("Returning"), 1U);
}

TEST_F(LaterTest, FinishStepThatThrowsAnswers500WithAPanicLine) {
  const struct {
    const char* name;
    std::function<void()> fail;
    const char* what;
  } cases[] = {
      {"failure", [] { Fail("the reply was bad"); }, "the reply was bad"},
      {"exception", [] { throw std::runtime_error("plain"); }, "plain"},
  };
  int n = 0;
  for (const auto& c : cases) {
    later_.reset();
    w_ = http::ResponseWriter();
    Serve();
    ++n;
    const std::string id = "[h/Id-00000" + std::to_string(n) + "] ";
    later_->Finish([&] {
      w_.Header().Set("X-Partial", "yes");
      w_.Write("half");
      c.fail();
    });
    EXPECT_EQ(w_.Status(), 500) << c.name;
    EXPECT_EQ(w_.Body(), "Internal Server Error\n") << c.name;
    EXPECT_FALSE(w_.Header().Has("X-Partial")) << c.name;
    const std::string all = captured_.All();
    const auto panic = all.find(id + "panic: " + c.what + "\n");
    const auto end = all.find(id + "Returning 500 in ");
    ASSERT_NE(panic, std::string::npos) << all;
    EXPECT_NE(end, std::string::npos) << all;
    EXPECT_LT(panic, end);
    EXPECT_NE(all.find("0# ", panic), std::string::npos);  // with its trace
  }
}

TEST_F(LaterTest, RunThatThrowsAnswers500OnceAndLaterFinishesDoNothing) {
  Serve();
  Later later = *later_;
  later_.reset();
  std::optional<Later> pending;
  EXPECT_FALSE(later.Run([&] {
    pending = later;  // the asynchronous work it started keeps a copy
    throw std::runtime_error("could not start");
  }));
  EXPECT_EQ(w_.Status(), 500);
  EXPECT_EQ(captured_.Count("panic: could not start"), 1U);
  EXPECT_EQ(captured_.Count("Returning 500"), 1U);
  bool ran = false;
  pending->Finish([&] { ran = true; });
  pending.reset();
  EXPECT_FALSE(ran);
  EXPECT_EQ(captured_.Count("Returning"), 1U);
}

TEST_F(LaterTest, RunThatGoesOnLeavesTheAnswerToItsFinish) {
  Serve();
  Later later = *later_;
  later_.reset();
  std::optional<Later> pending;
  EXPECT_TRUE(later.Run([&] { pending = later; }));
  EXPECT_EQ(captured_.Count("Returning"), 0U);
  pending->Finish([&] { w_.WriteHeader(204); });
  EXPECT_EQ(captured_.Count("Returning 204"), 1U);
}

TEST_F(LaterTest, LastCopyDroppedWithoutFinishAnswers500) {
  Serve();
  {
    Later copy = *later_;
    later_.reset();
    EXPECT_EQ(captured_.Count("Returning"), 0U);  // a copy is still alive
  }
  EXPECT_EQ(w_.Status(), 500);
  EXPECT_EQ(w_.Body(), "Internal Server Error\n");
  EXPECT_EQ(captured_.Count("Returning 500"), 1U);
}

// Finished inside the handler, before the log layer adds its end line.
TEST(LaterInProcess, FinishInsideTheHandlerIsLogged) {
  Captured captured;
  MuxOptions options;
  options.log = Log(captured.Sink());
  Mux mux(std::move(options));
  mux.Get("/now", [](http::ResponseWriter& w, http::Request&) {
    w.Defer().Finish([&] { w.WriteHeader(404); });
  });
  auto req = http::Request::Make("GET", "/now");
  http::ResponseWriter w;
  testkit::InProcess kit;
  ASSERT_TRUE(
      kit.Serve([&](http::Request& r, http::ResponseWriter& rw) { mux.ServeHTTP(r, rw); }, req, w));
  EXPECT_EQ(w.Status(), 404);
  EXPECT_EQ(captured.Count("Returning 404"), 1U) << captured.All();
}

// Through a server: the later step runs on the request's loop, and what it
// throws reaches the recovery layer, not the core.
TEST(LaterServed, StepsOnTheLoopRecoverAndLog) {
  Captured captured;
  MuxOptions options;
  options.idPrefix = "srv";
  options.log = Log(captured.Sink());
  Mux mux(std::move(options));
  mux.Get("/:how", [](Context& ctx, http::ResponseWriter& w, http::Request&) {
    Later later = w.Defer();
    const std::string how(ctx.Param("how"));
    if (how == "now") {
      later.Finish([&] { w.WriteHeader(409); });
      return;
    }
    boost::asio::post(later.Loop(), [later, &w, how]() mutable {
      later.Finish([&] {
        if (how == "throw") {
          Fail("reply failed");
        }
        w.Write("fine");
      });
    });
  });
  std::vector<std::string> coreErrors;
  std::mutex coreMutex;
  http::ServerOptions serverOptions;
  serverOptions.errorLog = [&](std::string_view line) {
    std::lock_guard lock(coreMutex);
    coreErrors.emplace_back(line);
  };
  http::Server server([&](http::Request& r, http::ResponseWriter& w) { mux.ServeHTTP(r, w); },
                      serverOptions);
  auto listener = http::ListenTcp("127.0.0.1:0");
  ASSERT_TRUE(listener.ok());
  const int port = listener->Port();
  auto served = std::async(std::launch::async, [&, l = std::move(*listener)]() mutable {
    return server.Serve(std::move(l));
  });
  testkit::Client c(port);
  const struct {
    const char* target;
    int status;
    const char* id;
  } cases[] = {
      {"/throw", 500, "srv-000001"},
      {"/ok", 200, "srv-000002"},
      {"/now", 409, "srv-000003"},
  };
  for (const auto& k : cases) {
    auto r = c.Request("GET", k.target);
    ASSERT_TRUE(r) << k.target;
    EXPECT_EQ(r->status, k.status) << k.target;
    EXPECT_FALSE(r->closed) << k.target;
    const std::string end = "[" + std::string(k.id) + "] Returning " + std::to_string(k.status);
    EXPECT_TRUE(captured.WaitForCount(end, 1U, 5s)) << captured.All();
    EXPECT_EQ(captured.Count(end), 1U) << captured.All();
  }
  EXPECT_EQ(captured.Count("[srv-000001] panic: reply failed\n"), 1U) << captured.All();
  EXPECT_EQ(captured.Count("panic"), 1U);
  server.Close();
  EXPECT_EQ(served.wait_for(10s), std::future_status::ready);
  std::lock_guard lock(coreMutex);
  EXPECT_TRUE(coreErrors.empty());
}

}  // namespace
}  // namespace pellum
