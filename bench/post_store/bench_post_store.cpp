// Throughput of the post store's operations through one Db from many
// threads, to set beside pgbench on the same server.
//   bench_post_store OP THREADS SECONDS ROWS     (OP: retrieve create update delete)
// The connection string comes from QUILL_DSN, the pool bound from
// QUILL_DB_POOL_SIZE; rows 1..ROWS must exist for retrieve and update.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "post/data.hpp"

namespace {

struct Counts {
  std::atomic<uint64_t> ok{0};
  std::atomic<uint64_t> failed{0};
};

bool runOnce(post::Db& db, const std::string& op, int64_t id) {
  if (op == "retrieve") {
    return post::retrieve(db, id).ok();
  }
  if (op == "create") {
    post::Post p{0, "hello from the benchmark", "bench"};
    return p.create(db).ok();
  }
  if (op == "update") {
    return post::Post{id, "updated by the benchmark", "bench"}.update(db).ok();
  }
  return post::Post{id, "", ""}.Delete(db).ok();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s retrieve|create|update|delete THREADS SECONDS ROWS\n", argv[0]);
    return 2;
  }
  const std::string op = argv[1];
  const int threads = std::atoi(argv[2]);
  const int seconds = std::atoi(argv[3]);
  const int64_t rows = std::atoll(argv[4]);
  auto db = post::DbFromEnvironment();
  if (!db) {
    std::fprintf(stderr, "%s\n", db.error().message.c_str());
    return 1;
  }
  Counts counts;
  std::atomic<bool> stop{false};
  std::vector<std::thread> workers;
  workers.reserve(static_cast<size_t>(threads));
  const auto start = std::chrono::steady_clock::now();
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      std::mt19937_64 rng(static_cast<uint64_t>(t) * 7919 + 1);
      std::uniform_int_distribution<int64_t> pick(1, rows);
      while (!stop.load(std::memory_order_relaxed)) {
        (runOnce(*db, op, pick(rng)) ? counts.ok : counts.failed)++;
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  stop = true;
  for (auto& w : workers) {
    w.join();
  }
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("store %-8s threads=%d ops/s=%.0f failed=%llu\n", op.c_str(), threads,
              static_cast<double>(counts.ok) / elapsed,
              static_cast<unsigned long long>(counts.failed.load()));
  return counts.failed > 0 ? 1 : 0;
}
