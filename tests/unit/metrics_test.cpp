/*
 * Tests Metrics and the listener that serves it. render() produces the exposition page, and
 * test::parse_exposition reads it back so that each series can be looked up by name and labels.
 * BusyMetrics records a known mix of counts on two layers, one of which has a name needing every
 * label escape. The tests check every series including zero ones, the inclusive histogram bounds,
 * counts added from many threads and exact layer lookup. They also check that ConnectionGauge
 * moves the open-connections gauge for its lifetime, and that answer_metrics_request answers GET
 * and HEAD on /metrics only.
 */
#include "metrics.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "exposition.hpp"
#include "server/metrics_server.hpp"
#include "version.hpp"

namespace gravlin {
namespace {

namespace http = boost::beast::http;
using namespace std::chrono_literals;
using test::Labels;

// A layer name that needs every escape a label value has.
const std::string kOddName = "b\"a\\d\nx";

// Two layers with a little of everything counted.
struct BusyMetrics {
  // The second argument is the cache limit, and the page reports it for every layer as
  // gravlin_cache_limit_bytes = 1 << 30. Every expected number in the page test traces back to the
  // calls below.
  BusyMetrics() : m({"osm", kOddName}, 1 << 30) {
    LayerMetrics& osm = *m.layer("osm");
    // Response bytes add up to 100 + 100 + 50 + 0 = 250. The bad request counts as a request but
    // adds no bytes.
    osm.count_request(Outcome::Hit, 100);
    osm.count_request(Outcome::Hit, 100);
    osm.count_request(Outcome::Miss, 50);
    osm.count_request(Outcome::BadRequest, 0);
    // The fetch durations sum to 0.003 + 0.04 + 2 = 2.043 seconds over three observations.
    osm.count_fetch(FetchResult::Ok, 3ms);
    osm.count_fetch(FetchResult::RateLimited, 40ms);
    osm.count_fetch(FetchResult::Error, 2s);
    osm.count_store_failure();
    // Passes count 2, evicted tiles 3 + 0, and evicted bytes 3000 + 0. The third argument is the
    // cache size, and the page keeps only the last one, 7500.
    osm.count_eviction_pass(3, 3000, 7000);
    osm.count_eviction_pass(0, 0, 7500);
    m.layer(kOddName)->count_request(Outcome::Unavailable, 0);
  }
  Metrics m;
};

TEST(MetricsPageTest, IsWellFormedAndShowsEveryCount) {
  BusyMetrics busy;
  // The gauge is held in an optional so that reset() can end its life partway through the test.
  std::optional<ConnectionGauge> open(&busy.m);
  const std::string page = busy.m.render();
  const auto e = test::parse_exposition(page);
  ASSERT_EQ(e.error, "") << page;

  const Labels osm = {{"layer", "osm"}}, odd = {{"layer", kOddName}};
  auto with = [](Labels l, std::string k, std::string v) {
    l.emplace(std::move(k), std::move(v));
    return l;
  };
  // Every outcome of every layer is on the page, zeros included.
  EXPECT_EQ(e.count("gravlin_tile_requests_total"), 16u);
  // The 16 series are 2 layers × 8 outcomes. For osm these are two hits, one miss and one bad
  // request, with zeros for the rest.
  const std::pair<const char*, double> osm_requests[] = {
      {"hit", 2},       {"miss", 1},        {"stale", 0},          {"fallback", 0},
      {"not_found", 0}, {"bad_request", 1}, {"internal_error", 0}, {"unavailable", 0}};
  for (const auto& [outcome, n] : osm_requests) {
    SCOPED_TRACE(outcome);
    EXPECT_EQ(e.value("gravlin_tile_requests_total", with(osm, "outcome", outcome)), n);
  }
  EXPECT_EQ(e.value("gravlin_tile_requests_total", with(odd, "outcome", "unavailable")), 1);
  EXPECT_EQ(e.value("gravlin_tile_response_bytes_total", osm), 250);
  EXPECT_EQ(e.value("gravlin_tile_response_bytes_total", odd), 0);

  EXPECT_EQ(e.value("gravlin_upstream_fetches_total", with(osm, "result", "ok")), 1);
  EXPECT_EQ(e.value("gravlin_upstream_fetches_total", with(osm, "result", "not_found")), 0);
  EXPECT_EQ(e.value("gravlin_upstream_fetches_total", with(osm, "result", "rate_limited")), 1);
  EXPECT_EQ(e.value("gravlin_upstream_fetches_total", with(osm, "result", "error")), 1);
  EXPECT_EQ(e.value("gravlin_upstream_fetch_duration_seconds_count", osm), 3);
  EXPECT_DOUBLE_EQ(*e.value("gravlin_upstream_fetch_duration_seconds_sum", osm), 2.043);
  // Buckets are cumulative. The 3 ms fetch fills le=0.005, the 40 ms fetch raises the count to 2
  // by le=0.05, and the 2 s fetch reaches 3 only at le=2.5.
  EXPECT_EQ(e.value("gravlin_upstream_fetch_duration_seconds_bucket", with(osm, "le", "0.005")), 1);
  EXPECT_EQ(e.value("gravlin_upstream_fetch_duration_seconds_bucket", with(osm, "le", "0.05")), 2);
  EXPECT_EQ(e.value("gravlin_upstream_fetch_duration_seconds_bucket", with(osm, "le", "1")), 2);
  EXPECT_EQ(e.value("gravlin_upstream_fetch_duration_seconds_bucket", with(osm, "le", "2.5")), 3);
  EXPECT_EQ(e.value("gravlin_upstream_fetch_duration_seconds_count", odd), 0);

  EXPECT_EQ(e.value("gravlin_tile_store_failures_total", osm), 1);
  EXPECT_EQ(e.value("gravlin_eviction_passes_total", osm), 2);
  EXPECT_EQ(e.value("gravlin_evicted_tiles_total", osm), 3);
  EXPECT_EQ(e.value("gravlin_evicted_bytes_total", osm), 3000);
  // The size of the last pass; none before a layer's first pass.
  EXPECT_EQ(e.value("gravlin_cache_recorded_bytes", osm), 7500);
  // A layer with no eviction pass has no recorded-bytes sample at all rather than a zero.
  EXPECT_FALSE(e.value("gravlin_cache_recorded_bytes", odd).has_value());
  EXPECT_EQ(e.value("gravlin_cache_limit_bytes", osm), 1 << 30);
  EXPECT_EQ(e.value("gravlin_cache_limit_bytes", odd), 1 << 30);

  EXPECT_EQ(e.value("gravlin_open_connections"), 1);
  // The build, by the Prometheus convention: a gauge of 1 with its labels.
  EXPECT_EQ(e.types.at("gravlin_build_info"), "gauge");
  EXPECT_EQ(e.count("gravlin_build_info"), 1u);
  EXPECT_EQ(e.value("gravlin_build_info", {{"version", GRAVLIN_PROJECT_VERSION}, {"commit", std::string(commit())}}),
            1);
  // Destroying the only gauge brings the connection count back to zero on the next render.
  open.reset();
  EXPECT_EQ(test::parse_exposition(busy.m.render()).value("gravlin_open_connections"), 0);

  // The label value is written escaped (and read back above as the name).
  EXPECT_NE(page.find(R"(layer="b\"a\\d\nx")"), std::string::npos) << page;
  // The raw name, with its real newline, must never reach the page unescaped.
  EXPECT_EQ(page.find("b\"a\\d\nx"), std::string::npos);
}

TEST(MetricsPageTest, PromtoolAcceptsThePage) {
  BusyMetrics busy;
  // An empty result means promtool could not be run, so the test is skipped rather than failed.
  // When it does run, it must exit 0 and print nothing, not even warnings.
  const auto checked = test::promtool_check(busy.m.render());
  if (!checked) GTEST_SKIP() << "promtool is not installed (scripts/install-deps.sh --promtool)";
  EXPECT_EQ(checked->exit_code, 0) << checked->out << checked->err;
  EXPECT_EQ(checked->out + checked->err, "");
}

TEST(MetricsPageTest, EachFetchTimeFallsInTheFirstBucketThatHoldsIt) {
  struct Case {
    std::chrono::steady_clock::duration took;
    const char* below;  // the largest bound under it, "" when none
    const char* first;  // the smallest bound at or above it
  };
  const Case cases[] = {
      {0s, "", "0.005"},         {5ms, "", "0.005"},  // bounds are inclusive
      {5001us, "0.005", "0.01"}, {999ms, "0.5", "1"}, {30s, "10", "30"}, {30001ms, "30", "+Inf"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.first);
    Metrics m({"osm"}, 0);
    m.layer("osm")->count_fetch(FetchResult::Ok, c.took);
    const auto e = test::parse_exposition(m.render());
    ASSERT_EQ(e.error, "");
    auto bucket = [&](const char* le) {
      return e.value("gravlin_upstream_fetch_duration_seconds_bucket",
                     {{"layer", "osm"}, {"le", le}});
    };
    // Rows with no bound below them skip this check.
    if (*c.below) {
      EXPECT_EQ(bucket(c.below), 0);
    }
    EXPECT_EQ(bucket(c.first), 1);
    // The sum is the duration in seconds, exactly as a double conversion gives it.
    EXPECT_DOUBLE_EQ(*e.value("gravlin_upstream_fetch_duration_seconds_sum", {{"layer", "osm"}}),
                     std::chrono::duration<double>(c.took).count());
  }
}

TEST(MetricsPageTest, CountsFromManyThreadsAddUp) {
  Metrics m({"osm"}, 0);
  // 4 × 20000 = 80000 hits of 3 bytes give 240000 bytes, so any lost update from a race shows as a
  // smaller total.
  constexpr int kThreads = 4, kEach = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        m.layer("osm")->count_request(Outcome::Hit, 3);
        // The gauge lives for one iteration, so every rise is matched by a fall and the gauge must
        // end at 0.
        const ConnectionGauge gauge(&m);
      }
    });
  }
  for (auto& t : threads) t.join();
  const auto e = test::parse_exposition(m.render());
  EXPECT_EQ(e.value("gravlin_tile_requests_total", {{"layer", "osm"}, {"outcome", "hit"}}),
            kThreads * kEach);
  EXPECT_EQ(e.value("gravlin_tile_response_bytes_total", {{"layer", "osm"}}), 3 * kThreads * kEach);
  EXPECT_EQ(e.value("gravlin_open_connections"), 0);
}

TEST(MetricsPageTest, UnknownLayersAreNotCounted) {
  Metrics m({"osm", "topo"}, 0);
  // Lookup is exact and case-sensitive, and an unknown name yields nullptr rather than a new
  // layer.
  EXPECT_EQ(m.layer("OSM"), nullptr);
  EXPECT_EQ(m.layer(""), nullptr);
  ASSERT_NE(m.layer("topo"), nullptr);
  EXPECT_EQ(m.layer("topo")->name(), "topo");
}

TEST(MetricsListenerTest, ServesOnlyTheMetricsPage) {
  BusyMetrics busy;
  const std::string page = busy.m.render();
  struct Case {
    http::verb method;
    std::string_view target;
    unsigned status;
    bool page_headers;
    std::string_view body;
  };
  // The path must be exactly "/metrics" (a query string is ignored), and a trailing slash does not
  // match. Any other path gets 404 with an empty body of length 0.
  const Case cases[] = {
      {http::verb::get, "/metrics", 200, true, page},
      {http::verb::get, "/metrics?name[]=x", 200, true, page},
      {http::verb::head, "/metrics", 200, true, ""},
      {http::verb::post, "/metrics", 405, false, ""},
      {http::verb::get, "/metrics/", 404, false, ""},
      {http::verb::get, "/", 404, false, ""},
      {http::verb::get, "/health", 404, false, ""},
      {http::verb::get, "/tiles/osm/0/0/0.png", 404, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(http::to_string(c.method)) + " " + std::string(c.target));
    const auto res = answer_metrics_request(c.method, c.target, busy.m);
    EXPECT_EQ(res.result_int(), c.status);
    EXPECT_EQ(res.body(), c.body);
    if (c.page_headers) {
      EXPECT_EQ(res[http::field::content_type], kMetricsContentType);
      // HEAD announces the length a GET would send.
      EXPECT_EQ(res[http::field::content_length], std::to_string(page.size()));
    } else {
      EXPECT_EQ(res[http::field::content_length], "0");
    }
    if (c.status == 405) {
      // A 405 also lists the two allowed methods.
      EXPECT_EQ(res[http::field::allow], "GET,HEAD");
    }
  }
}

}  // namespace
}  // namespace gravlin
