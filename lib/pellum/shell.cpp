#include "pellum/shell.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "base/env.hpp"
#include "base/ordered_lines.hpp"
#include "http/serve_and_stop.hpp"
#include "http/server.hpp"
#include "pellum/flags.hpp"
#include "pellum/request_id.hpp"

namespace pellum {

// What the signal-watching thread and Serve share. The thread holds its own
// reference, so it may outlive the Shell while it sleeps in sigwait.
struct Shell::StopControl {
  explicit StopControl(Log l) : log(std::move(l)) {}

  enum class Phase { kStarting, kServing, kDone };
  static constexpr std::chrono::seconds kDoubleSignalWindow{2};

  const Log log;
  sigset_t signals{};
  std::atomic<int> handlersRunning{0};

  // The server's serve-and-stop; tells the admin listener.
  http::ServeAndStop serving;

  // Guards everything below.
  std::mutex mutex;
  Phase phase = Phase::kStarting;
  bool stopping = false;
  bool forced = false;
  std::chrono::steady_clock::time_point lastSignal;

  void watch() {
    for (;;) {
      int sig = 0;
      if (::sigwait(&signals, &sig) != 0) {
        continue;
      }
      onSignal(sig);
    }
  }

  void onSignal(int sig) {
    std::unique_lock lock(mutex);
    if (phase == Phase::kStarting) {
      lock.unlock();
      dieBy(sig);
    }
    if (phase == Phase::kDone) {
      return;
    }
    const auto now = std::chrono::steady_clock::now();
    if (!stopping) {
      stopping = true;
      log.Print("Pellum received signal, gracefully stopping");
      serving.Stop();  // returns at once, so the next signal is still seen
    } else if (now - lastSignal < kDoubleSignalWindow && !forced) {
      forced = true;
      serving.Close();
    }
    lastSignal = now;
  }

  // Before serving, a stop signal does what it does to a process that
  // handles none: it ends it.
  static void dieBy(int sig) {
    ::signal(sig, SIG_DFL);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, sig);
    ::pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    ::raise(sig);
    std::_Exit(128 + sig);
  }
};

namespace {

std::optional<std::string> lookupEnv(const char* name) {
  return base::GetEnv(name);
}

[[noreturn]] void fatal(const Log& log, const std::string& message) {
  log.Print(message);
  std::exit(1);
}

std::string programName(const char* argv0) {
  std::string_view name = argv0 != nullptr ? argv0 : "pellum";
  const auto slash = name.rfind('/');
  return std::string(slash == std::string_view::npos ? name : name.substr(slash + 1));
}

// Counts a handler as running for as long as it runs.
class RunningHandler {
 public:
  explicit RunningHandler(std::atomic<int>& count) : count_(count) { count_.fetch_add(1); }
  ~RunningHandler() { count_.fetch_sub(1); }
  RunningHandler(const RunningHandler&) = delete;
  RunningHandler& operator=(const RunningHandler&) = delete;

 private:
  std::atomic<int>& count_;
};

}  // namespace

Shell::Shell() {
  auto env = ReadBindEnvironment(lookupEnv, ::getpid(), ::getppid());
  if (!env) {
    fatal(log_, env.error().message);
  }
  env_ = std::move(*env);

  // The stop signals are blocked here, before any other thread exists, so
  // every thread inherits the mask and only the watcher ever takes them.
  stop_ = std::make_shared<StopControl>(log_);
  sigemptyset(&stop_->signals);
  sigaddset(&stop_->signals, SIGINT);
  if (env_.einhorn) {
    sigaddset(&stop_->signals, SIGUSR2);
  }
  ::pthread_sigmask(SIG_BLOCK, &stop_->signals, nullptr);
  std::thread([stop = stop_] { stop->watch(); }).detach();

  MarkInheritedCloseOnExec(env_);
  auto prefix = MakeIdPrefix(HostName());
  if (!prefix) {
    fatal(log_, prefix.error().message);
  }
  MuxOptions options;
  options.idPrefix = std::move(*prefix);
  options.colour = StdoutIsCharDevice();
  options.log = log_;
  mux_ = std::make_unique<Mux>(std::move(options));
  defaultBind_ = DefaultBind(env_);
}

Shell::~Shell() = default;

int Shell::Serve(int argc, char** argv) {
  const std::string program = programName(argc > 0 ? argv[0] : nullptr);
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    args.emplace_back(argv[i]);
  }
  auto bind = ParseCommandLine(args, program, defaultBind_);
  if (!bind) {
    log_.Raw(bind.error().message);
    return 2;
  }
  auto listener = OpenListener(*bind, env_);
  if (!listener) {
    log_.Print(listener.error().message);
    return 1;
  }

  http::ServerOptions options = serverOptions_;
  if (auto limits = http::ReadLimitSettings(options); !limits) {
    log_.Print(limits.error().message);
    return 1;
  }
  options.errorLog = [log = log_](std::string_view line) { log.Print(line); };
  options.onHead = [this](http::Request& req, http::ResponseWriter& w, http::BodyLimits limits) {
    return mux_->Begin(req, w, limits);
  };
  http::Server server(
      [this](http::Request& req, http::ResponseWriter& w) {
        const RunningHandler running(stop_->handlersRunning);
        mux_->ServeHTTP(req, w);
      },
      std::move(options));

  log_.Print("Starting Pellum on " + listener->LocalAddress());
  {
    std::lock_guard lock(stop_->mutex);
    stop_->phase = StopControl::Phase::kServing;
  }
  auto done = [&] {
    std::lock_guard lock(stop_->mutex);
    stop_->phase = StopControl::Phase::kDone;
  };
  if (WantsEinhornAck(env_)) {
    log_.Print("bind: ACKing to einhorn");
    if (auto acked = AckEinhorn(env_, ::getpid()); !acked) {
      done();
      log_.Print("bind: error ACKing to einhorn: " + acked.error().message);
      return 1;
    }
  }
  const auto served = stop_->serving.Serve(server, std::move(*listener), admin_);
  done();
  if (!served) {
    log_.Print(served.error().message);
    return finish(1);
  }
  log_.Print("Pellum stopped");
  return finish(0);
}

void Shell::SetAdmin(admin::Admin& admin) {
  admin_ = &admin;
  mux_->SetMetrics(admin.metrics().Requests());
}

int Shell::finish(int status) {
  // A forceful stop closes connections whose handlers may still be blocked
  // (in a database call, say); nothing would ever wait for them, so the
  // process ends here instead of in the server's destructor.
  if (stop_->handlersRunning.load() > 0) {
    log_.Flush();
    base::OrderedLines::StandardOutput().Flush();
    std::fflush(nullptr);
    std::_Exit(status);
  }
  return status;
}

}  // namespace pellum
