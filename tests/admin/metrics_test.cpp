// The exposition text of the metrics registry, and counting from many
// threads at once.
#include "admin/metrics.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "exposition.hpp"

namespace {

using namespace std::chrono_literals;

using admintest::SampleOf;

TEST(ExpositionTest, ValuesAreShortAndReadBack) {
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {0, "0"},
      {42, "42"},
      {-3, "-3"},
      {0.0005, "0.0005"},
      {2.5, "2.5"},
      {1e-9, "1e-09"},
      {1e20, "1e+20"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::nan(""), "NaN"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(admin::FormatValue(c.value), c.text) << c.text;
  }
}

TEST(ExpositionTest, LabelValuesAndHelpAreEscaped) {
  EXPECT_EQ(admin::EscapeLabelValue(R"(a\b"c)"
                                    "\n"),
            R"(a\\b\"c\n)");
  EXPECT_EQ(admin::EscapeHelp("say \"a\\b\"\n"), "say \"a\\\\b\"\\n");
  std::string out;
  admin::AppendSample(out, "m", {{"route", "/x\"y"}, {"code", "200"}}, 3);
  EXPECT_EQ(out, "m{route=\"/x\\\"y\",code=\"200\"} 3\n");
  out.clear();
  admin::AppendSample(out, "plain", {}, 1.5);
  EXPECT_EQ(out, "plain 1.5\n");
}

TEST(ExpositionTest, HistogramBucketsAreCumulativeWithInfLast) {
  base::Histogram h({1, 5});
  for (const double v : {0.5, 1.0, 3.0, 9.0, 9.0}) {
    h.Observe(v);
  }
  std::string out;
  admin::AppendHistogram(out, "d", {{"route", "r"}}, h.Read());
  EXPECT_EQ(out,
            "d_bucket{route=\"r\",le=\"1\"} 2\n"
            "d_bucket{route=\"r\",le=\"5\"} 3\n"
            "d_bucket{route=\"r\",le=\"+Inf\"} 5\n"
            "d_sum{route=\"r\"} 22.5\n"
            "d_count{route=\"r\"} 5\n");
}

TEST(RegistryTest, FamiliesRenderInOrderWithHelpAndType) {
  admin::Registry registry;
  registry.AddCounter("jobs_total", "Jobs done.").Add(3);
  registry.AddGauge("queue_length", "Jobs waiting.\nNow.").Set(-2);
  registry.AddSampledGauge("tiles_loaded", "Tiles.", [] { return 7.0; });
  registry.AddHistogram("wait_seconds", "Waits.", {0.1}).Observe(0.05);
  EXPECT_EQ(registry.Render(),
            "# HELP jobs_total Jobs done.\n"
            "# TYPE jobs_total counter\n"
            "jobs_total 3\n"
            "# HELP queue_length Jobs waiting.\\nNow.\n"
            "# TYPE queue_length gauge\n"
            "queue_length -2\n"
            "# HELP tiles_loaded Tiles.\n"
            "# TYPE tiles_loaded gauge\n"
            "tiles_loaded 7\n"
            "# HELP wait_seconds Waits.\n"
            "# TYPE wait_seconds histogram\n"
            "wait_seconds_bucket{le=\"0.1\"} 1\n"
            "wait_seconds_bucket{le=\"+Inf\"} 1\n"
            "wait_seconds_sum 0.05\n"
            "wait_seconds_count 1\n");
}

TEST(RequestMetricsTest, CountsByRouteMethodAndStatus) {
  admin::Registry registry;
  auto& requests = registry.Requests();
  EXPECT_EQ(&registry.Requests(), &requests);  // made once
  const int post = requests.Route("/post/:id");
  EXPECT_EQ(requests.Route("/post/:id"), post);
  EXPECT_NE(post, admin::RequestMetrics::kUnmatched);
  requests.Record(post, "GET", 200, 2ms);
  requests.Record(post, "GET", 200, 2ms);
  requests.Record(post, "DELETE", 500, 2ms);
  requests.Record(admin::RequestMetrics::kUnmatched, "BREW", 404, 1ms);
  requests.Record(9999, "GET", 404, 1ms);  // a number never handed out: unmatched
  const std::string page = registry.Render();
  EXPECT_EQ(SampleOf(page, R"(http_requests_total{method="GET",route="/post/:id",code="200"})"),
            "2");
  EXPECT_EQ(SampleOf(page, R"(http_requests_total{method="DELETE",route="/post/:id",code="500"})"),
            "1");
  EXPECT_EQ(SampleOf(page, R"(http_requests_total{method="other",route="unmatched",code="404"})"),
            "1");
  EXPECT_EQ(SampleOf(page, R"(http_requests_total{method="GET",route="unmatched",code="404"})"),
            "1");
  EXPECT_EQ(SampleOf(page, R"(http_request_duration_seconds_count{route="/post/:id"})"), "3");
  EXPECT_EQ(SampleOf(page, R"(http_request_duration_seconds_bucket{route="/post/:id",le="0.001"})"),
            "0");
  EXPECT_EQ(
      SampleOf(page, R"(http_request_duration_seconds_bucket{route="/post/:id",le="0.0025"})"),
      "3");
  EXPECT_NE(page.find("# TYPE http_requests_total counter\n"), std::string::npos);
  EXPECT_NE(page.find("# TYPE http_request_duration_seconds histogram\n"), std::string::npos);
}

TEST(RequestMetricsTest, RoutesBeyondTheBoundCountAsUnmatched) {
  admin::RequestMetrics requests;
  for (size_t i = 1; i < admin::RequestMetrics::kMaxRoutes; ++i) {
    EXPECT_EQ(requests.Route("/r" + std::to_string(i)), static_cast<int>(i));
  }
  EXPECT_EQ(requests.Route("/one-too-many"), admin::RequestMetrics::kUnmatched);
}

// Threads count the same few series at once; no count may be lost, and a
// page built meanwhile never shows more than was counted.
TEST(RequestMetricsTest, ConcurrentCountsAddUp) {
  admin::Registry registry;
  auto& requests = registry.Requests();
  const int route = requests.Route("/post/:id");
  constexpr int kThreads = 8;
  constexpr int kEach = 20000;
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        requests.Record(route, "GET", t % 2 == 0 ? 200 : 404, 1us);
      }
    });
  }
  const std::string during = registry.Render();
  for (auto& t : threads) {
    t.join();
  }
  const std::string page = registry.Render();
  const auto ok = R"(http_requests_total{method="GET",route="/post/:id",code="200"})";
  const auto missing = R"(http_requests_total{method="GET",route="/post/:id",code="404"})";
  EXPECT_EQ(SampleOf(page, ok), std::to_string(kThreads / 2 * kEach));
  EXPECT_EQ(SampleOf(page, missing), std::to_string(kThreads / 2 * kEach));
  EXPECT_EQ(SampleOf(page, R"(http_request_duration_seconds_count{route="/post/:id"})"),
            std::to_string(kThreads * kEach));
  if (during.find(ok) != std::string::npos) {
    EXPECT_LE(std::stoll(SampleOf(during, ok)), kThreads / 2 * kEach);
  }
}

TEST(TallyTest, SumsOverThreads) {
  base::Tally tally;
  std::vector<std::thread> threads;
  threads.reserve(20);
  for (int t = 0; t < 20; ++t) {  // more threads than stripes
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) {
        tally.Add(2);
      }
    });
  }
  for (auto& t : threads) {
    t.join();
  }
  EXPECT_EQ(tally.Read(), 40000U);
}

TEST(DatabaseMetricsTest, FamiliesReadTheSample) {
  admin::Registry registry;
  base::Histogram groups({1, 2});
  groups.Observe(2);
  admin::AddDatabaseMetrics(registry, [&] {
    return admin::DatabaseSample{3, 1, 5, groups.Read()};
  });
  const std::string page = registry.Render();
  EXPECT_EQ(SampleOf(page, "db_connections_open"), "3");
  EXPECT_EQ(SampleOf(page, "db_connections_in_use"), "1");
  EXPECT_EQ(SampleOf(page, "db_statements_in_flight"), "5");
  EXPECT_EQ(SampleOf(page, R"(db_commit_group_size_bucket{le="1"})"), "0");
  EXPECT_EQ(SampleOf(page, R"(db_commit_group_size_bucket{le="2"})"), "1");
  EXPECT_EQ(SampleOf(page, "db_commit_group_size_sum"), "2");
}

}  // namespace
