#pragma once
// The one serve-and-stop of the frameworks: a server serves on its listener
// until a stop, and whoever watches it (the admin listener) learns when it
// serves, when its graceful stop begins and when it has stopped. The stop may
// come from any thread (a signal watcher, a test), before the server serves
// too: then it never starts.
#include <mutex>

#include "base/result.hpp"
#include "http/listener.hpp"
#include "http/server.hpp"

namespace http {

// Told about a server's serving by ServeAndStop.
class ServeObserver {
 public:
  virtual ~ServeObserver() = default;
  // The server that serves now; nullptr once it has stopped.
  virtual void Serving(const Server* server) = 0;
  // Its graceful stop began.
  virtual void Draining() = 0;
};

class ServeAndStop {
 public:
  ServeAndStop() = default;
  ServeAndStop(const ServeAndStop&) = delete;
  ServeAndStop& operator=(const ServeAndStop&) = delete;

  // Serves until the server's stop has completed, `observer` (if any) told
  // around it. After a Stop() it returns at once, serving nothing.
  base::Status Serve(Server& server, Listener listener, ServeObserver* observer);
  // Begins the graceful stop (the observer told first). Returns at once;
  // repeated calls do nothing more.
  void Stop();
  // Ends the stop at once: every connection closes now.
  void Close();

 private:
  std::mutex mutex_;  // guards everything below
  Server* server_ = nullptr;
  ServeObserver* observer_ = nullptr;
  bool stopRequested_ = false;
};

}  // namespace http
