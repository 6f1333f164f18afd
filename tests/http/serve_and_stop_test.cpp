// The frameworks' one serve-and-stop: what its observer hears, and a stop
// that comes before the server serves.
#include "http/serve_and_stop.hpp"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "gate.hpp"
#include "testkit.hpp"

namespace {

using namespace std::chrono_literals;

// Writes down what it is told, in order.
class Journal final : public http::ServeObserver {
 public:
  void Serving(const http::Server* server) override {
    add(server != nullptr ? "serving" : "stopped");
  }
  void Draining() override { add("draining"); }
  std::vector<std::string> Entries() {
    std::lock_guard lock(mutex_);
    return entries_;
  }

 private:
  void add(std::string entry) {
    std::lock_guard lock(mutex_);
    entries_.push_back(std::move(entry));
  }
  std::mutex mutex_;
  std::vector<std::string> entries_;
};

TEST(ServeAndStop, TheObserverHearsServingDrainingAndStoppedAndTheRequestOnItsWayIsAnswered) {
  httptest::Gate gate;
  http::Server server([&gate](http::Request&, http::ResponseWriter& w) {
    gate.Wait();
    w.Write("answered");
  });
  auto listener = http::ListenTcp("127.0.0.1:0");
  ASSERT_TRUE(listener.ok());
  const int port = listener->Port();
  Journal journal;
  http::ServeAndStop serving;
  auto served = std::async(std::launch::async, [&, l = std::move(*listener)]() mutable {
    return serving.Serve(server, std::move(l), &journal);
  });
  auto answer = std::async(std::launch::async, [port] { return testkit::Fetch(port, "GET", "/"); });
  ASSERT_TRUE(gate.WaitForWaiters(1));
  serving.Stop();
  serving.Stop();  // a second stop adds nothing
  EXPECT_EQ(journal.Entries(), (std::vector<std::string>{"serving", "draining"}));
  gate.Open();
  EXPECT_EQ(answer.get().body, "answered");
  ASSERT_EQ(served.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(served.get().ok());
  EXPECT_EQ(journal.Entries(), (std::vector<std::string>{"serving", "draining", "stopped"}));
}

TEST(ServeAndStop, AStopBeforeServingMeansItNeverServes) {
  http::Server server([](http::Request&, http::ResponseWriter& w) { w.Write("never"); });
  auto listener = http::ListenTcp("127.0.0.1:0");
  ASSERT_TRUE(listener.ok());
  Journal journal;
  http::ServeAndStop serving;
  serving.Stop();
  auto served = std::async(std::launch::async, [&, l = std::move(*listener)]() mutable {
    return serving.Serve(server, std::move(l), &journal);
  });
  ASSERT_EQ(served.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(served.get().ok());
  EXPECT_TRUE(journal.Entries().empty());
}

}  // namespace
