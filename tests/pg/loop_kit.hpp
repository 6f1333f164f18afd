#pragma once
// Running statements on an event loop in tests: replies recorded by index,
// the loop run until they are all in, a result told as one line of text.
#include <gtest/gtest.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "pg/messages.hpp"
#include "pg/pipeline.hpp"

namespace loopkit {

using namespace std::chrono_literals;

// "unavailable: <message>" when the connection could not be had or broke,
// "error: <message>" for no result otherwise, "failed: <message>" for a
// statement the server refused, the first value of the first row, "ok" for
// a command.
inline std::string Text(const base::Result<pg::Result>& reply) {
  if (!reply) {
    return (reply.error().code == base::ErrorCode::kUnavailable ? "unavailable: " : "error: ") +
           reply.error().message;
  }
  const pg::Result& r = *reply;
  switch (r.status()) {
    case pg::ResultStatus::kRows:
      return r.Rows() > 0 ? std::string(r.Value(0, 0)) : "no rows";
    case pg::ResultStatus::kCommand:
      return "ok";
    default:
      return "failed: " + pg::OneLine(r.ErrorMessage());
  }
}

inline pg::Params Int8(int64_t n) {
  pg::Params p;
  p.Int8(n);
  return p;
}

// Replies of statements given on one loop, by the order they were given.
class Replies {
 public:
  explicit Replies(boost::asio::io_context& io) : io_(io) {}

  // Runs the statement; its reply lands at the returned index.
  size_t Run(const pg::PipelineSettings& settings, const pg::Statement& st, pg::Params params) {
    const size_t i = texts_.size();
    texts_.emplace_back();
    pg::RunOnLoop(io_, settings, st, std::move(params),
                  [this, i](base::Result<pg::Result> r) { texts_[i] = Text(r); });
    return i;
  }

  // Runs the loop on this thread until every reply is in; false on timeout.
  bool Wait(std::chrono::milliseconds timeout = 20s) {
    io_.restart();  // a loop that ran out of work has stopped
    auto guard = boost::asio::make_work_guard(io_);
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (!all() && std::chrono::steady_clock::now() < until) {
      io_.run_one_for(50ms);
    }
    return all();
  }

  const std::string& operator[](size_t i) const { return *texts_.at(i); }
  bool Has(size_t i) const { return texts_.at(i).has_value(); }
  size_t size() const { return texts_.size(); }

 private:
  bool all() const {
    for (const auto& t : texts_) {
      if (!t) {
        return false;
      }
    }
    return true;
  }

  boost::asio::io_context& io_;
  std::vector<std::optional<std::string>> texts_;
};

inline pg::PipelineSettings Settings(std::string dsn, size_t maxConnections = 1) {
  pg::PipelineSettings s;
  s.dsn = std::move(dsn);
  s.maxConnections = maxConnections;
  s.key = pg::NewPipelineKey();
  return s;
}

// Gives statements on a loop run by a thread of its own, from `threads`
// threads at once, `each` from every one: give(io, thread, i, settle)
// starts one, and its reply calls settle(whether the reply is right).
// Returns how many replies were wrong, or nullopt when not all of them came
// within 20 s.
using Settle = std::function<void(bool right)>;
inline std::optional<int> WrongRepliesFromThreads(
    int threads, int each,
    const std::function<void(boost::asio::io_context&, int, int, const Settle&)>& give) {
  boost::asio::io_context io;
  auto guard = boost::asio::make_work_guard(io);
  std::thread loop([&] { io.run(); });
  std::mutex mutex;
  std::condition_variable allIn;
  int answered = 0;
  int wrong = 0;
  const Settle settle = [&](bool right) {
    std::lock_guard lock(mutex);
    wrong += right ? 0 : 1;
    ++answered;
    allIn.notify_all();
  };
  std::vector<std::thread> givers;
  givers.reserve(static_cast<size_t>(threads));
  for (int t = 0; t < threads; ++t) {
    givers.emplace_back([&, t] {
      for (int i = 0; i < each; ++i) {
        give(io, t, i, settle);
      }
    });
  }
  for (auto& g : givers) {
    g.join();
  }
  bool all = false;
  {
    std::unique_lock lock(mutex);
    all = allIn.wait_for(lock, 20s, [&] { return answered == threads * each; });
  }
  guard.reset();
  io.stop();
  loop.join();
  return all ? std::optional<int>(wrong) : std::nullopt;
}

// Declared parameter types of the tests' statements.
inline constexpr pg::Type kOneInt8[] = {pg::Type::kInt8};
inline constexpr pg::Type kInt8AndText[] = {pg::Type::kInt8, pg::Type::kText};

}  // namespace loopkit
