#pragma once
// Runs one of the store's operations on an event loop, on this thread, and
// waits for its outcome.
#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <functional>
#include <optional>

#include "base/result.hpp"

namespace posttest {

template <class T>
T await(boost::asio::io_context& io, const std::function<void(std::function<void(T)>)>& start) {
  using namespace std::chrono_literals;
  std::optional<T> outcome;
  start([&](T got) { outcome.emplace(std::move(got)); });
  io.restart();
  auto guard = boost::asio::make_work_guard(io);
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (!outcome && std::chrono::steady_clock::now() < until) {
    io.run_one_for(50ms);
  }
  EXPECT_TRUE(outcome) << "no reply";
  return outcome ? std::move(*outcome) : T(base::Error{"no reply"});
}

}  // namespace posttest
