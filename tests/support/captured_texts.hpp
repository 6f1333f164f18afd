#pragma once
// Collects the texts a log or writer hands to its sink, one entry per call,
// from any thread, for tests to read back or wait for.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "testkit.hpp"

namespace testkit {

class CapturedTexts {
 public:
  std::function<void(std::string_view)> Sink() {
    return [this](std::string_view text) {
      std::lock_guard lock(mutex_);
      texts_.emplace_back(text);
      changed_.notify_all();
    };
  }
  std::vector<std::string> Texts() const {
    std::lock_guard lock(mutex_);
    return texts_;
  }
  // Every text so far, joined.
  std::string All() const {
    std::string all;
    for (const auto& t : Texts()) {
      all += t;
    }
    return all;
  }
  // How many times `what` occurs in the texts so far (within one text).
  size_t Count(std::string_view what) const {
    std::lock_guard lock(mutex_);
    return countLocked(what);
  }
  // Whether `what` occurred at least `times` times within `timeout`: lines
  // logged on an event loop are written a little after the answer.
  bool WaitForCount(std::string_view what, size_t times, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return countLocked(what) >= times; });
  }

 private:
  size_t countLocked(std::string_view what) const {
    size_t n = 0;
    for (const auto& t : texts_) {
      n += Occurrences(t, what);
    }
    return n;
  }

  mutable std::mutex mutex_;  // guards texts_
  std::condition_variable changed_;
  std::vector<std::string> texts_;
};

}  // namespace testkit
