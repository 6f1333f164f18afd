#pragma once
// Zero-capacity hand-overs between tasks: a sender waits until a receiver has
// taken its value, so every hand-over is a meeting point. A receiver can also
// wait on several hand-overs at once and take whichever offers first.
#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <random>
#include <utility>

namespace mosaic {

// Counts offers on the hand-overs a receiver watches, so that it can sleep
// until one of them has something.
class HandoverSignal {
 public:
  uint64_t Count() {
    std::lock_guard lock(mu_);
    return count_;
  }
  void Notify() {
    {
      std::lock_guard lock(mu_);
      ++count_;
    }
    cv_.notify_all();
  }
  // Returns once the count differs from `seen`.
  void WaitChange(uint64_t seen) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return count_ != seen; });
  }

 private:
  std::mutex mu_;  // guards count_
  std::condition_variable cv_;
  uint64_t count_ = 0;
};

template <class T>
class Handover {
 public:
  Handover() = default;
  Handover(const Handover&) = delete;
  Handover& operator=(const Handover&) = delete;

  // Offers the value and returns true once a receiver has taken it. Several
  // senders take turns. Returns false, the value dropped, when the hand-over
  // is closed before a receiver took it.
  bool Send(T value) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_ || !offered_.has_value(); });
    if (closed_) {
      return false;
    }
    offered_.emplace(std::move(value));
    const uint64_t ticket = ++offers_;
    cv_.notify_all();
    if (watcher_ != nullptr) {
      watcher_->Notify();
    }
    cv_.wait(lock, [&] { return closed_ || taken_ >= ticket; });
    if (taken_ >= ticket) {
      return true;
    }
    offered_.reset();
    return false;
  }

  // Gives up on a hand-over whose receiver will never come: waiting and later
  // senders return false. Receivers must not wait on a closed hand-over.
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

  // Waits for a value and takes it.
  T Receive() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return offered_.has_value(); });
    return takeLocked();
  }

  // Takes a value if one is on offer now.
  std::optional<T> TryReceive() {
    std::lock_guard lock(mu_);
    if (!offered_) {
      return std::nullopt;
    }
    return takeLocked();
  }

  // While set, every offer also notifies `signal` (null to stop).
  void Watch(HandoverSignal* signal) {
    std::lock_guard lock(mu_);
    watcher_ = signal;
  }

 private:
  T takeLocked() {
    T value = std::move(*offered_);
    offered_.reset();
    ++taken_;
    cv_.notify_all();
    return value;
  }

  std::mutex mu_;  // guards everything below
  std::condition_variable cv_;
  std::optional<T> offered_;
  uint64_t offers_ = 0;  // values offered so far
  uint64_t taken_ = 0;   // values taken so far
  bool closed_ = false;
  HandoverSignal* watcher_ = nullptr;
};

// Waits until any of the hand-overs offers a value and takes it; when several
// offer at the same moment, a random one of them. Returns the index of the
// hand-over and the value.
template <class T, size_t N>
std::pair<size_t, T> ReceiveAny(const std::array<Handover<T>*, N>& from, std::minstd_rand& random) {
  HandoverSignal signal;
  struct Unwatch {
    const std::array<Handover<T>*, N>& from;
    ~Unwatch() {
      for (Handover<T>* h : from) {
        h->Watch(nullptr);
      }
    }
  } unwatch{from};
  for (Handover<T>* h : from) {
    h->Watch(&signal);
  }
  for (;;) {
    // Read the count before looking, so that an offer made after the look
    // changes it and the wait below cannot miss it.
    const uint64_t seen = signal.Count();
    std::array<size_t, N> order;
    for (size_t k = 0; k < N; ++k) {
      order[k] = k;
    }
    std::shuffle(order.begin(), order.end(), random);
    for (size_t i : order) {
      if (std::optional<T> value = from[i]->TryReceive()) {
        return {i, std::move(*value)};
      }
    }
    signal.WaitChange(seen);
  }
}

}  // namespace mosaic
