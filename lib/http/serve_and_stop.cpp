#include "http/serve_and_stop.hpp"

#include <utility>

namespace http {

base::Status ServeAndStop::Serve(Server& server, Listener listener, ServeObserver* observer) {
  {
    std::lock_guard lock(mutex_);
    if (stopRequested_) {
      return {};
    }
    server_ = &server;
    observer_ = observer;
  }
  if (observer != nullptr) {
    observer->Serving(&server);
  }
  auto status = server.Serve(std::move(listener));
  if (observer != nullptr) {
    observer->Serving(nullptr);
  }
  std::lock_guard lock(mutex_);
  server_ = nullptr;
  observer_ = nullptr;
  return status;
}

void ServeAndStop::Stop() {
  std::lock_guard lock(mutex_);
  if (stopRequested_) {
    return;
  }
  stopRequested_ = true;
  if (server_ != nullptr) {
    if (observer_ != nullptr) {
      observer_->Draining();
    }
    server_->Shutdown();
  }
}

void ServeAndStop::Close() {
  std::lock_guard lock(mutex_);
  stopRequested_ = true;
  if (server_ != nullptr) {
    server_->Close();
  }
}

}  // namespace http
