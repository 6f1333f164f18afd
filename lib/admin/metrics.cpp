#include "admin/metrics.hpp"

#include <charconv>
#include <cmath>
#include <map>
#include <tuple>

namespace admin {
namespace {

// Methods by number in a series key; anything else is "other".
constexpr std::array<std::string_view, 9> kMethods = {
    "GET", "HEAD", "POST", "PUT", "DELETE", "PATCH", "OPTIONS", "CONNECT", "TRACE"};
constexpr uint64_t kOtherMethod = kMethods.size();

uint64_t methodNumber(std::string_view method) {
  for (uint64_t i = 0; i < kMethods.size(); ++i) {
    if (kMethods[i] == method) {
      return i;
    }
  }
  return kOtherMethod;
}

std::string_view methodName(uint64_t number) {
  return number < kMethods.size() ? kMethods[number] : "other";
}

// Route + 1 in the high half, so that no key is 0 (a free slot).
uint64_t seriesKey(int route, std::string_view method, int status) {
  const auto code = static_cast<uint64_t>(std::clamp(status, 0, 0xFFFF));
  return (static_cast<uint64_t>(route + 1) << 32) | (methodNumber(method) << 16) | code;
}

uint64_t mix(uint64_t key) {
  key ^= key >> 33;
  key *= 0xff51afd7ed558ccdULL;
  key ^= key >> 33;
  return key;
}

}  // namespace

std::string FormatValue(double value) {
  if (std::isnan(value)) {
    return "NaN";
  }
  if (std::isinf(value)) {
    return value > 0 ? "+Inf" : "-Inf";
  }
  // Plain decimals where they stay short (bucket bounds such as 0.0005),
  // exponents for the rest; both in the shortest form that reads back the same.
  char buffer[64];
  const double size = std::fabs(value);
  const auto format = size == 0 || (size >= 1e-6 && size < 1e15) ? std::chars_format::fixed
                                                                 : std::chars_format::general;
  const auto done = std::to_chars(buffer, buffer + sizeof buffer, value, format);
  return std::string(buffer, done.ptr);
}

std::string EscapeLabelValue(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (const char c : value) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\n':
        out += "\\n";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string EscapeHelp(std::string_view help) {
  std::string out;
  for (const char c : help) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

void AppendSample(std::string& out, std::string_view name, const Labels& labels, double value) {
  out += name;
  if (!labels.empty()) {
    out += '{';
    for (size_t i = 0; i < labels.size(); ++i) {
      if (i > 0) {
        out += ',';
      }
      out += labels[i].first;
      out += "=\"";
      out += EscapeLabelValue(labels[i].second);
      out += '"';
    }
    out += '}';
  }
  out += ' ';
  out += FormatValue(value);
  out += '\n';
}

void AppendHistogram(std::string& out, std::string_view name, const Labels& labels,
                     const base::Histogram::Snapshot& snapshot) {
  const std::string bucket = std::string(name) + "_bucket";
  uint64_t cumulative = 0;
  for (size_t i = 0; i < snapshot.counts.size(); ++i) {
    cumulative += snapshot.counts[i];
    Labels withBound = labels;
    withBound.emplace_back(
        "le", i < snapshot.bounds.size() ? FormatValue(snapshot.bounds[i]) : std::string("+Inf"));
    AppendSample(out, bucket, withBound, static_cast<double>(cumulative));
  }
  AppendSample(out, std::string(name) + "_sum", labels, snapshot.sum);
  AppendSample(out, std::string(name) + "_count", labels, static_cast<double>(snapshot.count));
}

RequestMetrics::RequestMetrics() : stripes_(std::make_unique<Stripe[]>(base::kTallyStripes)) {
  routes_[kUnmatched] = std::make_unique<RouteEntry>();
  routes_[kUnmatched]->name = "unmatched";
  routeCount_.store(1, std::memory_order_release);
}

int RequestMetrics::Route(std::string_view name) {
  const std::lock_guard lock(mutex_);
  const size_t count = routeCount_.load(std::memory_order_relaxed);
  for (size_t i = 0; i < count; ++i) {
    if (routes_[i]->name == name) {
      return static_cast<int>(i);
    }
  }
  if (count == kMaxRoutes) {
    return kUnmatched;
  }
  routes_[count] = std::make_unique<RouteEntry>();
  routes_[count]->name = std::string(name);
  routeCount_.store(count + 1, std::memory_order_release);
  return static_cast<int>(count);
}

void RequestMetrics::Record(int route, std::string_view method, int status,
                            std::chrono::nanoseconds elapsed) {
  if (route < 0 || static_cast<size_t>(route) >= routeCount_.load(std::memory_order_acquire)) {
    route = kUnmatched;
  }
  count(seriesKey(route, method, status));
  routes_[static_cast<size_t>(route)]->duration.Observe(
      std::chrono::duration<double>(elapsed).count());
}

void RequestMetrics::count(uint64_t key) {
  Stripe& stripe = stripes_[base::ThreadStripe()];
  const size_t start = mix(key) % kSlots;
  for (size_t probe = 0; probe < kSlots; ++probe) {
    Slot& slot = stripe.slots[(start + probe) % kSlots];
    uint64_t seen = slot.key.load(std::memory_order_acquire);
    // A failed claim means another thread of this stripe took the slot
    // first: `seen` is then its key.
    if (seen == 0 && slot.key.compare_exchange_strong(seen, key, std::memory_order_acq_rel)) {
      seen = key;
    }
    if (seen == key) {
      slot.count.fetch_add(1, std::memory_order_relaxed);
      return;
    }
  }
  dropped_.Add();
}

void RequestMetrics::RenderCounts(const std::string& name, std::string& out) const {
  // Keys in order: by route, then method, then status.
  std::map<uint64_t, uint64_t> series;
  for (size_t s = 0; s < base::kTallyStripes; ++s) {
    for (const Slot& slot : stripes_[s].slots) {
      const uint64_t key = slot.key.load(std::memory_order_acquire);
      if (key != 0) {
        series[key] += slot.count.load(std::memory_order_relaxed);
      }
    }
  }
  const size_t routes = routeCount_.load(std::memory_order_acquire);
  for (const auto& [key, value] : series) {
    const size_t route = (key >> 32) - 1;
    if (route >= routes) {
      continue;
    }
    AppendSample(out, name,
                 {{"method", std::string(methodName((key >> 16) & 0xFFFF))},
                  {"route", routes_[route]->name},
                  {"code", std::to_string(key & 0xFFFF)}},
                 static_cast<double>(value));
  }
}

void RequestMetrics::RenderDurations(const std::string& name, std::string& out) const {
  const size_t routes = routeCount_.load(std::memory_order_acquire);
  for (size_t i = 0; i < routes; ++i) {
    const auto snapshot = routes_[i]->duration.Read();
    if (snapshot.count > 0) {
      AppendHistogram(out, name, {{"route", routes_[i]->name}}, snapshot);
    }
  }
}

void Registry::add(Family family) {
  const std::lock_guard lock(mutex_);
  families_.push_back(std::move(family));
}

base::Tally& Registry::AddCounter(std::string name, std::string help) {
  auto tally = std::make_unique<base::Tally>();
  base::Tally& ref = *tally;
  {
    const std::lock_guard lock(mutex_);
    counters_.push_back(std::move(tally));
  }
  add({std::move(name), std::move(help), "counter", [&ref](const std::string& n, std::string& out) {
         AppendSample(out, n, {}, static_cast<double>(ref.Read()));
       }});
  return ref;
}

Gauge& Registry::AddGauge(std::string name, std::string help) {
  auto gauge = std::make_unique<Gauge>();
  Gauge& ref = *gauge;
  {
    const std::lock_guard lock(mutex_);
    gauges_.push_back(std::move(gauge));
  }
  add({std::move(name), std::move(help), "gauge", [&ref](const std::string& n, std::string& out) {
         AppendSample(out, n, {}, static_cast<double>(ref.Read()));
       }});
  return ref;
}

base::Histogram& Registry::AddHistogram(std::string name, std::string help,
                                        std::vector<double> bounds) {
  auto histogram = std::make_unique<base::Histogram>(std::move(bounds));
  base::Histogram& ref = *histogram;
  {
    const std::lock_guard lock(mutex_);
    histograms_.push_back(std::move(histogram));
  }
  add({std::move(name), std::move(help), "histogram",
       [&ref](const std::string& n, std::string& out) {
         AppendHistogram(out, n, {}, ref.Read());
       }});
  return ref;
}

void Registry::AddSampledGauge(std::string name, std::string help, std::function<double()> read) {
  add({std::move(name), std::move(help), "gauge",
       [read = std::move(read)](const std::string& n, std::string& out) {
         AppendSample(out, n, {}, read());
       }});
}

void Registry::AddSampledCounter(std::string name, std::string help, std::function<double()> read) {
  add({std::move(name), std::move(help), "counter",
       [read = std::move(read)](const std::string& n, std::string& out) {
         AppendSample(out, n, {}, read());
       }});
}

void Registry::AddSampledHistogram(std::string name, std::string help,
                                   std::function<base::Histogram::Snapshot()> read) {
  add({std::move(name), std::move(help), "histogram",
       [read = std::move(read)](const std::string& n, std::string& out) {
         AppendHistogram(out, n, {}, read());
       }});
}

RequestMetrics& Registry::Requests() {
  {
    const std::lock_guard lock(mutex_);
    if (requests_) {
      return *requests_;
    }
    requests_ = std::make_unique<RequestMetrics>();
  }
  RequestMetrics& ref = *requests_;
  add({"http_requests_total", "Requests answered, by method, route template and status.", "counter",
       [&ref](const std::string& n, std::string& out) { ref.RenderCounts(n, out); }});
  add({"http_request_duration_seconds",
       "Time from a request's dispatch to its complete answer, by route template.", "histogram",
       [&ref](const std::string& n, std::string& out) { ref.RenderDurations(n, out); }});
  return ref;
}

void AddDatabaseMetrics(Registry& registry, const std::function<DatabaseSample()>& read) {
  registry.AddSampledGauge("db_connections_open", "Database connections open.",
                           [read] { return static_cast<double>(read().open); });
  registry.AddSampledGauge("db_connections_in_use", "Database connections with statements on them.",
                           [read] { return static_cast<double>(read().busy); });
  registry.AddSampledGauge("db_statements_in_flight",
                           "Database statements given and not answered yet.",
                           [read] { return static_cast<double>(read().statements); });
  registry.AddSampledHistogram("db_commit_group_size", "Writes committed together in one group.",
                               [read] { return read().commitGroups; });
}

void AddMosaicMetrics(Registry& registry, const std::function<MosaicSample()>& read) {
  registry.AddSampledGauge("mosaic_jobs_in_flight", "Mosaics being made.",
                           [read] { return static_cast<double>(read().jobsInFlight); });
  registry.AddSampledHistogram("mosaic_job_duration_seconds",
                               "Time to make a mosaic, from its admission to the result.",
                               [read] { return read().jobSeconds; });
  registry.AddSampledGauge("mosaic_tiles_loaded", "Tiles in the tile database.",
                           [read] { return static_cast<double>(read().tilesLoaded); });
  registry.AddSampledGauge("mosaic_tile_cache_bytes",
                           "Memory of the tile sets and decoded tiles kept across mosaics.",
                           [read] { return static_cast<double>(read().tileCacheBytes); });
  registry.AddSampledGauge("mosaic_jobs_waiting",
                           "Mosaics waiting for a worker of the mosaic pool.",
                           [read] { return static_cast<double>(read().jobsWaiting); });
  registry.AddSampledGauge("mosaic_kept_bytes",
                           "Memory of finished mosaics kept for their download links.",
                           [read] { return static_cast<double>(read().keptBytes); });
}

std::string Registry::Render() const {
  std::string out;
  const std::lock_guard lock(mutex_);
  for (const auto& family : families_) {
    out += "# HELP " + family.name + " " + EscapeHelp(family.help) + "\n";
    out += "# TYPE " + family.name + " " + family.type + "\n";
    family.samples(family.name, out);
  }
  return out;
}

}  // namespace admin
