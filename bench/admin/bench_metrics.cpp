// What counting one request costs: RequestMetrics::Record (a series count
// and a duration histogram, striped per thread) from 1 to 16 threads that
// all count the same route and status, beside one shared atomic counter
// per request, the naive form. Three rounds, the median, the load printed.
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

std::string loadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

// Nanoseconds per call of `step` with `threads` threads calling it at once.
template <class Step>
double nanosPerCall(int threads, const Step& step) {
  std::atomic<bool> go{false};
  std::vector<std::thread> pool;
  pool.reserve(static_cast<size_t>(threads));
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      while (!go.load()) {
      }
      for (int i = 0; i < kCalls; ++i) {
        step();
      }
    });
  }
  const auto start = Clock::now();
  go = true;
  for (auto& t : pool) {
    t.join();
  }
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / kCalls;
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
