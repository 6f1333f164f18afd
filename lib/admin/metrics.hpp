#pragma once
// The metrics registry and the Prometheus text exposition format (0.0.4).
//
// Families are registered at start-up, then updated by the code they count
// without locks (base::Tally, base::Histogram, Gauge: atomics), or read from
// their owner when the page is built (sampled families: numbers that a
// library keeps itself, such as open database connections). Render() builds
// the page; the registry's lock only keeps registration apart from it.
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/tally.hpp"

namespace admin {

// Text form of a sample value: whole numbers without a fraction, others in
// the shortest form that reads back the same, "+Inf", "-Inf", "NaN".
std::string FormatValue(double value);
// A label value with backslash, double quote and line feed escaped.
std::string EscapeLabelValue(std::string_view value);
// A help text with backslash and line feed escaped.
std::string EscapeHelp(std::string_view help);

using Labels = std::vector<std::pair<std::string, std::string>>;
// One line: name{label="value",...} value
void AppendSample(std::string& out, std::string_view name, const Labels& labels, double value);
// The _bucket lines (cumulative, le="+Inf" last), _sum and _count.
void AppendHistogram(std::string& out, std::string_view name, const Labels& labels,
                     const base::Histogram::Snapshot& snapshot);

// A value that goes up and down.
class Gauge {
 public:
  void Add(int64_t n) { value_.fetch_add(n, std::memory_order_relaxed); }
  void Set(int64_t n) { value_.store(n, std::memory_order_relaxed); }
  int64_t Read() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<int64_t> value_{0};
};

// Requests by route, method and status (http_requests_total) and their
// duration by route (http_request_duration_seconds). Routes are registered
// at start-up by the frameworks, by their template ("/post/:id"), so the
// labels stay few whatever the paths asked for; requests no route took
// count under kUnmatched.
class RequestMetrics {
 public:
  static constexpr int kUnmatched = 0;
  static constexpr size_t kMaxRoutes = 256;

  RequestMetrics();
  RequestMetrics(const RequestMetrics&) = delete;
  RequestMetrics& operator=(const RequestMetrics&) = delete;

  // The route's number; the same name gives the same number. Beyond
  // kMaxRoutes names, kUnmatched.
  int Route(std::string_view name);
  // Counts one finished request. Lock-free.
  void Record(int route, std::string_view method, int status, std::chrono::nanoseconds elapsed);

  // The sample lines of the two families (no HELP or TYPE lines).
  void RenderCounts(const std::string& name, std::string& out) const;
  void RenderDurations(const std::string& name, std::string& out) const;

 private:
  // Series counts in an open-addressing table per stripe: a slot's key is
  // claimed once with a compare-and-swap and never changes, so lookups need
  // no lock. The key packs route, method and status; 0 marks a free slot.
  static constexpr size_t kSlots = 1024;
  struct Slot {
    std::atomic<uint64_t> key{0};
    std::atomic<uint64_t> count{0};
  };
  struct alignas(64) Stripe {
    std::array<Slot, kSlots> slots;
  };
  struct RouteEntry {
    std::string name;
    base::Histogram duration{base::DurationBounds()};
  };

  void count(uint64_t key);

  std::mutex mutex_;  // guards registration (routes_ growth); never taken per request
  std::array<std::unique_ptr<RouteEntry>, kMaxRoutes> routes_;
  std::atomic<size_t> routeCount_{0};
  std::unique_ptr<Stripe[]> stripes_;
  base::Tally dropped_;  // series beyond the table's room
};

class Registry {
 public:
  Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Names follow Prometheus conventions: counters end in _total, units
  // are base units (_seconds, _bytes).
  base::Tally& AddCounter(std::string name, std::string help);
  Gauge& AddGauge(std::string name, std::string help);
  base::Histogram& AddHistogram(std::string name, std::string help, std::vector<double> bounds);
  // Families whose values are read when the page is built.
  void AddSampledGauge(std::string name, std::string help, std::function<double()> read);
  void AddSampledCounter(std::string name, std::string help, std::function<double()> read);
  void AddSampledHistogram(std::string name, std::string help,
                           std::function<base::Histogram::Snapshot()> read);
  // The request families, made on the first call.
  RequestMetrics& Requests();

  // The whole page in the text exposition format.
  std::string Render() const;

 private:
  struct Family {
    std::string name;
    std::string help;
    std::string type;
    std::function<void(const std::string& name, std::string& out)> samples;
  };
  void add(Family family);

  mutable std::mutex mutex_;  // guards families_ and the owned objects below
  std::vector<Family> families_;
  std::vector<std::unique_ptr<base::Tally>> counters_;
  std::vector<std::unique_ptr<Gauge>> gauges_;
  std::vector<std::unique_ptr<base::Histogram>> histograms_;
  std::unique_ptr<RequestMetrics> requests_;
};

// What a program's database connections are doing, for the families of
// AddDatabaseMetrics.
struct DatabaseSample {
  size_t open = 0;                         // connections open
  size_t busy = 0;                         // of those, the ones with statements on them
  size_t statements = 0;                   // statements given and not answered yet
  base::Histogram::Snapshot commitGroups;  // writes per commit group
};

// db_connections_open, db_connections_in_use, db_statements_in_flight and
// db_commit_group_size, read from `read` when the page is built.
void AddDatabaseMetrics(Registry& registry, const std::function<DatabaseSample()>& read);

// What a mosaic program reports of its work, for AddMosaicMetrics.
struct MosaicSample {
  int64_t jobsInFlight = 0;              // mosaics being made
  base::Histogram::Snapshot jobSeconds;  // time to make one, from its admission
  size_t tilesLoaded = 0;                // tiles in the tile database
  bool tilesLoading = false;             // the tile database is still loading
  uint64_t tileCacheBytes = 0;           // memory of the decoded tiles kept across mosaics
  size_t jobsWaiting = 0;                // mosaics waiting for a worker of the mosaic pool
  uint64_t keptBytes = 0;                // memory of finished mosaics kept for their links
};

// mosaic_jobs_in_flight, mosaic_jobs_waiting, mosaic_job_duration_seconds,
// mosaic_tiles_loaded, mosaic_tile_cache_bytes and mosaic_kept_bytes, read
// from `read` when the page is built.
void AddMosaicMetrics(Registry& registry, const std::function<MosaicSample()>& read);

}  // namespace admin
