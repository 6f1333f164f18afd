#include "quill-common/database_waits.hpp"

#include <algorithm>
#include <string>
#include <thread>

#include "base/settings.hpp"

namespace quill {

namespace {

// Event loops when the variable is unset: one for every kCoresPerLoop
// cores, at least kMinLoops. Fewer loops cost less per request (each round
// of a loop carries more reads to the database) but carry less: quill-mux
// under GET load, 64 connections, 15 cores, quiet minutes: 2 loops 87k GET/s
// at 23 µs of its processor time per GET, 3 loops 128k at 24 µs, 4 loops
// 140k at 25 µs, 7 loops 181k at 33 µs (bench/quill/profile.sh --env
// QUILL_EVENT_LOOPS=N). Half the cores carried the most.
constexpr unsigned kCoresPerLoop = 2;
constexpr unsigned kMinLoops = 2;
// How long a loop whose answers wait on the database polls before it
// sleeps.
constexpr std::chrono::microseconds kSpinBeforeSleep{30};

}  // namespace

base::Status ConfigureForDatabaseWaits(http::ServerOptions& options, const char* loopsVariable) {
  const auto set = base::ReadNumber(loopsVariable);
  if (!set) {
    return set.error();
  }
  options.eventLoops =
      set->has_value() ? static_cast<unsigned>(**set)
                       : std::max(kMinLoops, std::thread::hardware_concurrency() / kCoresPerLoop);
  options.growAfter = std::chrono::milliseconds(10);
  // A loop whose answers wait on the database polls for a moment before it
  // sleeps, so the reply to a query just sent is taken without a wake-up.
  // Each empty poll is a system call, but sleeping at once cost more: on a
  // quiet machine (bench/quill/run.sh, quill-mux GET, 64 connections, three
  // rounds) 219,309 GET/s and a median of 265 µs without the spin against
  // 300,784 GET/s and 178 µs with it, for 1.3 µs more processor time a GET.
  options.spinBeforeSleep = kSpinBeforeSleep;
  return {};
}

}  // namespace quill
