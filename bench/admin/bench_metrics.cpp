// What counting one request costs: RequestMetrics::Record (a series count
// and a duration histogram, striped per thread) from 1 to 16 threads that
// all count the same route and status, beside one shared atomic counter
// per request, the naive form. Three rounds, the median, the load printed.
// Processor time, not elapsed time, so that a busy machine sways it less.
#include <time.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "admin/metrics.hpp"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kCalls = 2'000'000;  // per thread

double threadCpuNanos() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

std::string loadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

// Processor nanoseconds per call of `step`, averaged over `threads`
// threads calling it at once. Each thread's own processor clock is used, so
// the time a thread waits for a core on a busy machine does not count.
template <class Step>
double nanosPerCall(int threads, const Step& step) {
  std::atomic<bool> go{false};
  std::vector<double> spent(static_cast<size_t>(threads));
  std::vector<std::thread> pool;
  pool.reserve(static_cast<size_t>(threads));
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      while (!go.load()) {
      }
      const double start = threadCpuNanos();
      for (int i = 0; i < kCalls; ++i) {
        step();
      }
      spent[static_cast<size_t>(t)] = threadCpuNanos() - start;
    });
  }
  go = true;
  for (auto& t : pool) {
    t.join();
  }
  double sum = 0;
  for (const double s : spent) {
    sum += s;
  }
  return sum / threads / kCalls;
}

template <class Step>
double median3(int threads, const Step& step) {
  std::array<double, 3> rounds{};
  for (auto& r : rounds) {
    r = nanosPerCall(threads, step);
  }
  std::sort(rounds.begin(), rounds.end());
  return rounds[1];
}

}  // namespace

int main() {
  std::printf("load average before: %s, %u cores\n", loadAverage().c_str(),
              std::thread::hardware_concurrency());
  std::printf("processor time per call, averaged over the threads\n");
  std::printf("%-8s %26s %26s\n", "threads", "Record, ns per request", "shared atomic, ns");
  for (const int threads : {1, 4, 8, 16}) {
    admin::RequestMetrics metrics;
    const int route = metrics.Route("/post/:id");
    const double record = median3(
        threads, [&] { metrics.Record(route, "GET", 200, std::chrono::microseconds(120)); });
    std::atomic<uint64_t> shared{0};
    const double naive = median3(threads, [&] { shared.fetch_add(1, std::memory_order_relaxed); });
    std::printf("%-8d %26.1f %26.1f\n", threads, record, naive);
  }
  std::printf("load average after: %s\n", loadAverage().c_str());
}
