#pragma once
// A graceful stop on SIGTERM and SIGINT, for a program that serves until it
// is told to stop (systemctl stop and restart send SIGTERM; Ctrl-C sends
// SIGINT).
//
// While a StopOnSignals lives, the first of these signals calls `stop`,
// which begins the server's graceful stop: it accepts no more, finishes the
// requests in progress and then lets Serve return, so the program writes
// its lines and exits 0. A stop still going after `bound`, or a second
// signal within kSecondSignalWindow of the one before, ends the process at
// once, status 1, after writing the lines of its standard streams. Before
// and after, a signal does what it does to a program that handles none.
#include <chrono>
#include <functional>
#include <memory>

#include "base/result.hpp"

namespace http {

class StopOnSignals {
 public:
  static constexpr std::chrono::seconds kSecondSignalWindow{2};

  // One at a time in a process. A `bound` of 0 waits for the stop however
  // long it takes.
  StopOnSignals(std::function<void()> stop, std::chrono::milliseconds bound);
  ~StopOnSignals();
  StopOnSignals(const StopOnSignals&) = delete;
  StopOnSignals& operator=(const StopOnSignals&) = delete;

  // Whether a signal began a stop.
  bool Signalled() const;

  struct Watch;

 private:
  std::unique_ptr<Watch> watch_;
};

// HTTP_STOP_TIMEOUT, how long a graceful stop may take: 30 s when unset,
// 0 for no bound; an error naming the variable when it is no duration.
base::Result<std::chrono::milliseconds> ReadStopTimeout();

}  // namespace http
