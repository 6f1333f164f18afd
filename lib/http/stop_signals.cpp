#include "http/stop_signals.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <thread>

#include "base/fd.hpp"
#include "base/ordered_lines.hpp"
#include "base/settings.hpp"
#include "http/server.hpp"

namespace http {
namespace {

constexpr int kSignals[] = {SIGTERM, SIGINT};
constexpr unsigned char kQuit = 0;  // not a signal: the watch ends

// The write end of the watch's pipe. A signal handler can reach nothing
// but what is global, so this one descriptor is; -1 when nobody watches.
std::atomic<int> signalPipe{-1};

extern "C" void onStopSignal(int sig) {
  const int saved = errno;
  const auto byte = static_cast<unsigned char>(sig);
  (void)::write(signalPipe.load(), &byte, 1);
  errno = saved;
}

void setHandler(int sig, void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(sig, &action, nullptr);
}

[[noreturn]] void endNow() {
  base::OrderedLines::StandardOutput().Flush();
  base::OrderedLines::StandardError().Flush();
  std::_Exit(1);
}

}  // namespace

struct StopOnSignals::Watch {
  Watch(std::function<void()> s, std::chrono::milliseconds b) : stop(std::move(s)), bound(b) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
      readEnd = base::UniqueFd(fds[0]);
      writeEnd = base::UniqueFd(fds[1]);
    }
  }

  // Waits for signals; the first begins the stop, then the bound and a
  // second signal are watched.
  void run() {
    using Clock = std::chrono::steady_clock;
    Clock::time_point lastSignal;
    Clock::time_point deadline = Clock::time_point::max();
    for (;;) {
      int timeout = -1;
      if (deadline != Clock::time_point::max()) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        timeout = static_cast<int>(std::max<int64_t>(0, left.count()));
      }
      pollfd p{readEnd.get(), POLLIN, 0};
      const int ready = ::poll(&p, 1, timeout);
      if (ready == 0) {
        endNow();  // the stop outlasted its bound
      }
      unsigned char byte = kQuit;
      if (ready < 0 || ::read(readEnd.get(), &byte, 1) != 1) {
        continue;
      }
      if (byte == kQuit) {
        return;
      }
      const auto now = Clock::now();
      if (!signalled.exchange(true)) {
        lastSignal = now;
        if (bound.count() > 0) {
          deadline = now + bound;
        }
        stop();
        continue;
      }
      if (now - lastSignal < kSecondSignalWindow) {
        endNow();
      }
      lastSignal = now;
    }
  }

  const std::function<void()> stop;
  const std::chrono::milliseconds bound;
  base::UniqueFd readEnd;
  base::UniqueFd writeEnd;
  std::atomic<bool> signalled{false};
  std::thread thread;
};

StopOnSignals::StopOnSignals(std::function<void()> stop, std::chrono::milliseconds bound)
    : watch_(std::make_unique<Watch>(std::move(stop), bound)) {
  if (!watch_->writeEnd.valid()) {
    return;  // no pipe: signals keep their default action
  }
  signalPipe.store(watch_->writeEnd.get());
  watch_->thread = std::thread([watch = watch_.get()] { watch->run(); });
  for (const int sig : kSignals) {
    setHandler(sig, onStopSignal);
  }
}

StopOnSignals::~StopOnSignals() {
  if (!watch_->thread.joinable()) {
    return;
  }
  for (const int sig : kSignals) {
    setHandler(sig, SIG_DFL);
  }
  signalPipe.store(-1);
  const unsigned char quit = kQuit;
  while (::write(watch_->writeEnd.get(), &quit, 1) < 0 && errno == EINTR) {
  }
  watch_->thread.join();
}

bool StopOnSignals::Signalled() const {
  return watch_->signalled.load();
}

base::Result<std::chrono::milliseconds> ReadStopTimeout() {
  auto read = base::ReadTime("HTTP_STOP_TIMEOUT");
  if (!read) {
    return read.error();
  }
  return read->value_or(std::chrono::milliseconds(0));
}

}  // namespace http
