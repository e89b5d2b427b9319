#pragma once

// Counters, gauges and histograms, and their exposition in the Prometheus text
// format (version 0.0.4).
//
// Updates never take a lock: a counter or a histogram is split into shards,
// each on a cache line of its own, and a thread always updates the same
// shard (threads are dealt shards in turn), so the gateway's I/O threads do
// not share a line while they count. A scrape sums the shards. Families with
// labels hand out one child per set of label values; a child lives as long as
// the registry, so callers look it up once (under the family's lock) and keep
// the reference. Rendering takes the registry's lock.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::metrics {

inline constexpr std::size_t kShards = 8;

// The shard the calling thread updates.
std::size_t shardOfThisThread() noexcept;

class Counter {
public:
    void inc(std::uint64_t n = 1) noexcept {
        shards_[shardOfThisThread()].value.fetch_add(n, std::memory_order_relaxed);
    }
    std::uint64_t value() const noexcept;

private:
    struct alignas(64) Shard {
        std::atomic<std::uint64_t> value{0};
    };
    std::array<Shard, kShards> shards_{};
};

// A value that goes up and down. One atomic: gauges are set far less often
// than counters move.
class Gauge {
public:
    void set(double v) noexcept { value_.store(v, std::memory_order_relaxed); }
    void add(double d) noexcept { value_.fetch_add(d, std::memory_order_relaxed); }
    double value() const noexcept { return value_.load(std::memory_order_relaxed); }

private:
    std::atomic<double> value_{0};
};

// Observations counted into fixed buckets (upper bounds, ascending; +Inf is
// implied), with their sum and count.
class Histogram {
public:
    explicit Histogram(std::vector<double> bounds);
    void observe(double v) noexcept;

    struct Snapshot {
        std::vector<std::uint64_t> cumulative;  // one per bound, then +Inf
        double sum = 0;
        std::uint64_t count = 0;
    };
    Snapshot snapshot() const;
    const std::vector<double>& bounds() const { return bounds_; }

private:
    struct alignas(64) Shard {
        explicit Shard(std::size_t buckets) : counts(buckets) {}
        std::vector<std::atomic<std::uint64_t>> counts;
        std::atomic<double> sum{0};
        std::atomic<std::uint64_t> count{0};
    };
    std::vector<double> bounds_;
    std::vector<std::unique_ptr<Shard>> shards_;
};

// Bounds for durations in seconds, from 1 ms to 10 s.
std::vector<double> latencyBuckets();

enum class Type { Counter, Gauge, Histogram };

// The family of one metric name: its children by label values.
template <class Metric>
class Family {
public:
    Family(std::vector<std::string> labelNames, std::function<std::unique_ptr<Metric>()> make)
        : labelNames_(std::move(labelNames)), make_(std::move(make)) {}

    // The child for these label values (as many as the family has label
    // names), made on first use. The reference stays valid.
    Metric& with(const std::vector<std::string>& values) {
        std::lock_guard lock(mu_);
        auto& slot = children_[values];
        if (!slot) slot = make_();
        return *slot;
    }
    // The child of a family without labels.
    Metric& get() { return with({}); }

    const std::vector<std::string>& labelNames() const { return labelNames_; }
    template <class Visit>
    void forEach(Visit visit) const {
        std::lock_guard lock(mu_);
        for (const auto& [values, metric] : children_) visit(values, *metric);
    }

private:
    std::vector<std::string> labelNames_;
    std::function<std::unique_ptr<Metric>()> make_;
    mutable std::mutex mu_;
    std::map<std::vector<std::string>, std::unique_ptr<Metric>> children_;
};

class Registry {
public:
    Registry() = default;
    Registry(const Registry&) = delete;
    Registry& operator=(const Registry&) = delete;

    Family<Counter>& counter(std::string name, std::string help, std::vector<std::string> labelNames = {});
    Family<Gauge>& gauge(std::string name, std::string help, std::vector<std::string> labelNames = {});
    Family<Histogram>& histogram(std::string name, std::string help, std::vector<double> bounds,
                                 std::vector<std::string> labelNames = {});
    // A value read at scrape time; nothing is written for it when `read`
    // gives no value.
    void callback(std::string name, std::string help, Type type, std::function<std::optional<double>()> read);

    // The whole registry in the text format, in the order of registration.
    std::string render() const;

private:
    struct Entry {
        std::string name;
        std::string help;
        Type type;
        std::unique_ptr<Family<Counter>> counters;
        std::unique_ptr<Family<Gauge>> gauges;
        std::unique_ptr<Family<Histogram>> histograms;
        std::function<std::optional<double>()> read;
    };
    Entry& add(std::string name, std::string help, Type type);

    mutable std::mutex mu_;
    std::vector<std::unique_ptr<Entry>> entries_;
};

// The content type of the exposition.
inline constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

// A label value or a help text as the format writes it.
std::string escapeLabelValue(std::string_view v);
std::string escapeHelp(std::string_view v);
// A sample value: integers without a fraction, "+Inf", "-Inf", "NaN".
std::string formatValue(double v);

}  // namespace tavrin::metrics
