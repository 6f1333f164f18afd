#include "quill-common/database_waits.hpp"

#include <algorithm>
#include <string>
#include <thread>

#include "base/env.hpp"
#include "base/numbers.hpp"

namespace quill {

base::Status ConfigureForDatabaseWaits(http::ServerOptions& options, const char* loopsVariable) {
  constexpr int64_t kMaxLoops = 1024;
  unsigned loops = std::max(2U, std::thread::hardware_concurrency() / 2);
  if (auto text = base::GetEnv(loopsVariable); text && !text->empty()) {
    const auto n = base::ParseInt64(*text);
    if (!n || *n <= 0 || *n > kMaxLoops) {
      return base::Error{std::string(loopsVariable) + " must be a whole number from 1 to " +
                         std::to_string(kMaxLoops) + ", not \"" + *text + "\""};
    }
    loops = static_cast<unsigned>(*n);
  }
  options.minThreads = loops;
  options.growAfter = std::chrono::milliseconds(10);
  options.spinBeforeSleep = std::chrono::microseconds(30);
  return {};
}

}  // namespace quill
