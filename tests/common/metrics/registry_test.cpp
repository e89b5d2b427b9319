/*
 * Checks the metrics registry from both ends: the text that render() gives a scraper and the
 * totals left after many threads have updated the same metrics. A test registers a family, picks a
 * child by its label values with with(), or with get() where there are no labels, updates it, and
 * then compares the rendered text or reads the value directly.
 */
#include "common/metrics/registry.hpp"

#include <cmath>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tavrin::metrics {
namespace {

using ::testing::HasSubstr;

TEST(MetricsExposition, WritesHelpTypeAndLabelledSamplesInRegistrationOrder) {
    Registry registry;
    auto& requests = registry.counter("app_requests_total", "Requests answered.", {"route", "status"});
    auto& open = registry.gauge("app_connections_open", "Connections open.");
    // /order is touched first but rendered second: within a family the samples are sorted by label
    // values, while the families keep their registration order.
    requests.with({"/order", "201"}).inc(3);
    requests.with({"/health", "200"}).inc();
    open.get().set(7);

    EXPECT_EQ(registry.render(),
              "# HELP app_requests_total Requests answered.\n"
              "# TYPE app_requests_total counter\n"
              "app_requests_total{route=\"/health\",status=\"200\"} 1\n"
              "app_requests_total{route=\"/order\",status=\"201\"} 3\n"
              "# HELP app_connections_open Connections open.\n"
              "# TYPE app_connections_open gauge\n"
              "app_connections_open 7\n");
}

TEST(MetricsExposition, EscapesLabelValuesAndHelp) {
    Registry registry;
    // Help text has its backslashes and line breaks escaped; a label value also needs its double
    // quotes escaped, since it stands between quotes.
    registry.counter("app_errors_total", "Errors, by cause\\kind\nsecond line.", {"cause"})
        .with({"say \"no\"\\\nnow"})
        .inc();
    const std::string text = registry.render();
    EXPECT_THAT(text, HasSubstr("# HELP app_errors_total Errors, by cause\\\\kind\\nsecond line.\n"));
    EXPECT_THAT(text, HasSubstr("app_errors_total{cause=\"say \\\"no\\\"\\\\\\nnow\"} 1\n"));
}

TEST(MetricsExposition, HistogramBucketsAreCumulativeWithInfSumAndCount) {
    Registry registry;
    auto& latency = registry.histogram("app_latency_seconds", "Latency.", {0.01, 0.1, 1}, {"peer"});
    Histogram& h = latency.with({"db"});
    // 0.005 and 0.01 give 2 up to 0.01, 0.05 makes 3, 0.5 makes 4, and 3.0 is above the last
    // bound, so it counts in +Inf alone. The sum is 3.565.
    for (double v : {0.005, 0.01, 0.05, 0.5, 3.0}) h.observe(v);  // 0.01 falls in its own bound's bucket

    const std::string text = registry.render();
    EXPECT_THAT(text, HasSubstr("app_latency_seconds_bucket{peer=\"db\",le=\"0.01\"} 2\n"
                                "app_latency_seconds_bucket{peer=\"db\",le=\"0.1\"} 3\n"
                                "app_latency_seconds_bucket{peer=\"db\",le=\"1\"} 4\n"
                                "app_latency_seconds_bucket{peer=\"db\",le=\"+Inf\"} 5\n"
                                "app_latency_seconds_sum{peer=\"db\"} 3.565\n"
                                "app_latency_seconds_count{peer=\"db\"} 5\n"));
}

TEST(MetricsExposition, CallbackValuesAreReadAtScrapeAndSkippedWhenAbsent) {
    Registry registry;
    double rss = 1024;
    // Captured by reference, so the later 2048 is what render() finds; `rss` must therefore live
    // until the last render.
    registry.callback("app_rss_bytes", "RSS.", Type::Gauge, [&rss] { return std::optional<double>(rss); });
    registry.callback("app_missing", "Not readable here.", Type::Gauge, [] { return std::optional<double>(); });
    rss = 2048;
    const std::string text = registry.render();
    EXPECT_THAT(text, HasSubstr("app_rss_bytes 2048\n"));
    // The name appears nowhere, so an absent value drops the HELP and TYPE lines as well as the
    // sample.
    EXPECT_THAT(text, ::testing::Not(HasSubstr("app_missing")));
}

TEST(MetricsExposition, FormatsSpecialAndFractionalValues) {
    EXPECT_EQ(formatValue(std::numeric_limits<double>::infinity()), "+Inf");
    EXPECT_EQ(formatValue(-std::numeric_limits<double>::infinity()), "-Inf");
    EXPECT_EQ(formatValue(std::nan("")), "NaN");
    // A large whole value is written in plain digits, with no exponent.
    EXPECT_EQ(formatValue(1700000000), "1700000000");
    EXPECT_EQ(formatValue(0.0025), "0.0025");
}

TEST(MetricsUpdates, ConcurrentIncrementsFromThreadsGiveTheExactTotal) {
    Registry registry;
    Counter& counter = registry.counter("app_hits_total", "Hits.").get();
    Histogram& histogram = registry.histogram("app_size", "Sizes.", {1, 10}).get();
    Gauge& gauge = registry.gauge("app_level", "Level.").get();
    constexpr int kThreads = 12;  // more threads than shards: some share one
    constexpr int kEach = 100000;
    {
        // The inner block joins the threads at its end, so the reads below come after the last
        // update.
        std::vector<std::jthread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&] {
                for (int i = 0; i < kEach; ++i) {
                    counter.inc();
                    histogram.observe(i % 20);
                    gauge.add(1);
                }
            });
        }
    }
    EXPECT_EQ(counter.value(), std::uint64_t{kThreads} * kEach);
    const Histogram::Snapshot snap = histogram.snapshot();
    EXPECT_EQ(snap.count, std::uint64_t{kThreads} * kEach);
    // Each thread runs through 0 to 19 5000 times and the bound 1 includes 1 itself, so it adds
    // 10000 and twelve threads give 120000.
    EXPECT_EQ(snap.cumulative[0], std::uint64_t{kThreads} * (kEach / 10));  // 0 and 1 of every 20
    // Exact comparison is sound: 1200000 and the whole numbers on the way are represented exactly
    // in a double.
    EXPECT_EQ(gauge.value(), double{kThreads} * kEach);
}

}  // namespace
}  // namespace tavrin::metrics
