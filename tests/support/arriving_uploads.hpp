#pragma once
// Two uploads whose bodies are still arriving: one paused halfway, one
// streaming a little every few milliseconds, both declared far longer than
// what is sent. A server that waits for request bodies waits for these.
#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "testkit.hpp"

namespace testkit {

class ArrivingUploads {
 public:
  ArrivingUploads(int port, const std::string& target, const std::string& contentType)
      : paused_(port), streaming_(port) {
    const std::string head = "POST " + target +
                             " HTTP/1.1\r\nHost: x\r\nContent-Type: " + contentType +
                             "\r\nContent-Length: " + std::to_string(kDeclared) + "\r\n\r\n";
    paused_.Send(head + std::string(kDeclared / 1000, 'p'));
    streaming_.Send(head);
    streamer_ = std::thread([this] {
      const std::string piece(16 * 1024, 's');
      while (!done_.load()) {
        streaming_.Send(piece);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
  }
  ~ArrivingUploads() {
    done_.store(true);
    streamer_.join();
  }
  ArrivingUploads(const ArrivingUploads&) = delete;
  ArrivingUploads& operator=(const ArrivingUploads&) = delete;

  bool connected() const { return paused_.connected() && streaming_.connected(); }

 private:
  static constexpr size_t kDeclared = size_t{64} << 20;
  Client paused_;
  Client streaming_;
  std::atomic<bool> done_{false};
  std::thread streamer_;
};

}  // namespace testkit
