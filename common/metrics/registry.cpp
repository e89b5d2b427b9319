/*
 * Keeps the registered metrics and writes them out as text for a scrape. Registration appends an
 * entry under the registry's lock, then gives it either a family of counters, gauges or histograms
 * or a callback, and render picks the output by which of these is set. Updates of counters and
 * histograms go to the calling thread's shard with relaxed atomics, and readers add the shards up,
 * so a scrape may miss updates made while it runs. Register metrics before the first scrape, since
 * an entry gets its family or callback after add has released the lock.
 */
#include "common/metrics/registry.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include <fmt/format.h>

namespace tavrin::metrics {

namespace {

std::atomic<std::size_t> nextShard{0};

const char* typeName(Type type) {
    switch (type) {
        case Type::Counter: return "counter";
        case Type::Gauge: return "gauge";
        case Type::Histogram: return "histogram";
    }
    return "untyped";
}

// {a="x",b="y"} with `extra` (already escaped) last; nothing without labels.
void appendLabels(std::string& out, const std::vector<std::string>& names, const std::vector<std::string>& values,
                  std::string_view extraName = {}, std::string_view extraValue = {}) {
    if (names.empty() && extraName.empty()) return;
    out += '{';
    // Stops at the shorter of the two lists, so a missing value drops its label instead of reading
    // past the end.
    for (std::size_t i = 0; i < names.size() && i < values.size(); ++i) {
        if (i > 0) out += ',';
        out += names[i];
        out += "=\"";
        out += escapeLabelValue(values[i]);
        out += '"';
    }
    if (!extraName.empty()) {
        if (!names.empty()) out += ',';
        out += extraName;
        out += "=\"";
        out += extraValue;
        out += '"';
    }
    out += '}';
}

// Writes one sample line. Name lat, suffix _bucket, label path with value /a, extra label le with
// value 0.5 and value 3 give lat_bucket{path="/a",le="0.5"} 3.
void appendSample(std::string& out, std::string_view name, std::string_view suffix,
                  const std::vector<std::string>& names, const std::vector<std::string>& values, std::string_view value,
                  std::string_view extraName = {}, std::string_view extraValue = {}) {
    out += name;
    out += suffix;
    appendLabels(out, names, values, extraName, extraValue);
    out += ' ';
    out += value;
    out += '\n';
}

}  // namespace

std::size_t shardOfThisThread() noexcept {
    // Set once per thread, at its first update. The ninth thread gets 8 % 8 = 0 and shares shard 0
    // with the first; that costs speed but loses no count, since the shards are atomic.
    thread_local const std::size_t shard = nextShard.fetch_add(1, std::memory_order_relaxed) % kShards;
    return shard;
}

// The shards are read one after another, not at one instant, so an increment made meanwhile may or
// may not be in the total.
std::uint64_t Counter::value() const noexcept {
    std::uint64_t total = 0;
    for (const Shard& s : shards_) total += s.value.load(std::memory_order_relaxed);
    return total;
}

// Brings the bounds into the form observe searches: ascending, without duplicates and without a
// closing +Inf, which has the extra slot in each shard instead. Bounds 1, 0.5, 1, +Inf become 0.5,
// 1 with three slots.
Histogram::Histogram(std::vector<double> bounds) : bounds_(std::move(bounds)) {
    std::sort(bounds_.begin(), bounds_.end());
    bounds_.erase(std::unique(bounds_.begin(), bounds_.end()), bounds_.end());
    if (!bounds_.empty() && std::isinf(bounds_.back())) bounds_.pop_back();
    shards_.reserve(kShards);
    // A shard holds atomics and cannot be moved, hence the pointers. The list and the slot counts
    // stay fixed from here on, which lets observe index them without a lock.
    for (std::size_t i = 0; i < kShards; ++i) shards_.push_back(std::make_unique<Shard>(bounds_.size() + 1));
}

void Histogram::observe(double v) noexcept {
    Shard& shard = *shards_[shardOfThisThread()];
    // The first bucket whose bound the value does not exceed; +Inf past the last.
    const auto at = std::lower_bound(bounds_.begin(), bounds_.end(), v) - bounds_.begin();
    // With bounds 0.5 and 1, the value 0.5 goes to slot 0, 0.7 to slot 1 and 3 to slot 2. A slot
    // counts its own range only; snapshot makes the counts cumulative.
    shard.counts[static_cast<std::size_t>(at)].fetch_add(1, std::memory_order_relaxed);
    shard.sum.fetch_add(v, std::memory_order_relaxed);
    shard.count.fetch_add(1, std::memory_order_relaxed);
}

Histogram::Snapshot Histogram::snapshot() const {
    Snapshot snap;
    snap.cumulative.assign(bounds_.size() + 1, 0);
    for (const auto& shard : shards_) {
        for (std::size_t i = 0; i < shard->counts.size(); ++i) {
            snap.cumulative[i] += shard->counts[i].load(std::memory_order_relaxed);
        }
        // The sum is read apart from the slots, so an observation made during the scrape may be in
        // one and not yet in the other.
        snap.sum += shard->sum.load(std::memory_order_relaxed);
    }
    // Turns the counts per range into running totals: 2, 1, 4 becomes 2, 3, 7.
    for (std::size_t i = 1; i < snap.cumulative.size(); ++i) snap.cumulative[i] += snap.cumulative[i - 1];
    // The count is the +Inf bucket, so the two always agree in one scrape.
    snap.count = snap.cumulative.back();
    return snap;
}

std::vector<double> latencyBuckets() {
    return {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};
}

// Entries are held by pointer, so the returned reference stays valid when the vector grows. Names
// are not compared: registering one twice makes two entries, each with its own header lines.
Registry::Entry& Registry::add(std::string name, std::string help, Type type) {
    std::lock_guard lock(mu_);
    auto entry = std::make_unique<Entry>();
    entry->name = std::move(name);
    entry->help = std::move(help);
    entry->type = type;
    entries_.push_back(std::move(entry));
    return *entries_.back();
}

Family<Counter>& Registry::counter(std::string name, std::string help, std::vector<std::string> labelNames) {
    Entry& e = add(std::move(name), std::move(help), Type::Counter);
    e.counters = std::make_unique<Family<Counter>>(std::move(labelNames), [] { return std::make_unique<Counter>(); });
    return *e.counters;
}

Family<Gauge>& Registry::gauge(std::string name, std::string help, std::vector<std::string> labelNames) {
    Entry& e = add(std::move(name), std::move(help), Type::Gauge);
    e.gauges = std::make_unique<Family<Gauge>>(std::move(labelNames), [] { return std::make_unique<Gauge>(); });
    return *e.gauges;
}

Family<Histogram>& Registry::histogram(std::string name, std::string help, std::vector<double> bounds,
                                       std::vector<std::string> labelNames) {
    Entry& e = add(std::move(name), std::move(help), Type::Histogram);
    // Each child is built from a copy of the same bounds, so the buckets are alike for every set
    // of label values.
    e.histograms = std::make_unique<Family<Histogram>>(
        std::move(labelNames), [bounds = std::move(bounds)] { return std::make_unique<Histogram>(bounds); });
    return *e.histograms;
}

// `read` runs inside render, under the registry's lock. It must not register a metric or render,
// as the mutex is not recursive.
void Registry::callback(std::string name, std::string help, Type type, std::function<std::optional<double>()> read) {
    Entry& e = add(std::move(name), std::move(help), type);
    e.read = std::move(read);
}

std::string Registry::render() const {
    std::lock_guard lock(mu_);
    std::string out;
    out.reserve(4096);
    for (const auto& entry : entries_) {
        const Entry& e = *entry;
        std::optional<double> read;
        if (e.read) {
            // Read before the header is written, so that a metric without a value leaves no HELP
            // and TYPE lines behind.
            read = e.read();
            if (!read) continue;
        }
        out += "# HELP " + e.name + " " + escapeHelp(e.help) + "\n";
        out += "# TYPE " + e.name + " " + typeName(e.type) + "\n";
        if (read) {
            appendSample(out, e.name, "", {}, {}, formatValue(*read));
        } else if (e.counters) {
            // forEach holds the family's lock during the visit, so looking up a child waits
            // meanwhile, but updates through a reference already held do not. A family without
            // children shows its header lines only.
            e.counters->forEach([&](const std::vector<std::string>& values, const Counter& c) {
                appendSample(out, e.name, "", e.counters->labelNames(), values, std::to_string(c.value()));
            });
        } else if (e.gauges) {
            e.gauges->forEach([&](const std::vector<std::string>& values, const Gauge& g) {
                appendSample(out, e.name, "", e.gauges->labelNames(), values, formatValue(g.value()));
            });
        } else if (e.histograms) {
            const auto& names = e.histograms->labelNames();
            e.histograms->forEach([&](const std::vector<std::string>& values, const Histogram& h) {
                // One snapshot serves all lines of this child; taking another for the sum or count
                // could make them disagree with the buckets.
                const Histogram::Snapshot snap = h.snapshot();
                for (std::size_t i = 0; i < h.bounds().size(); ++i) {
                    appendSample(out, e.name, "_bucket", names, values, std::to_string(snap.cumulative[i]), "le",
                                 formatValue(h.bounds()[i]));
                }
                // bounds() leaves out +Inf, so its bucket is written apart, with the total count.
                appendSample(out, e.name, "_bucket", names, values, std::to_string(snap.count), "le", "+Inf");
                appendSample(out, e.name, "_sum", names, values, formatValue(snap.sum));
                appendSample(out, e.name, "_count", names, values, std::to_string(snap.count));
            });
        }
    }
    return out;
}

// The value stands between double quotes on a single line, so quotes, backslashes and newlines are
// escaped; any of them left raw would break the sample line.
std::string escapeLabelValue(std::string_view v) {
    std::string out;
    out.reserve(v.size());
    for (char c : v) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '"') {
            out += "\\\"";
        } else if (c == '\n') {
            out += "\\n";
        } else {
            out += c;
        }
    }
    return out;
}

// Help text is not quoted, so double quotes pass unchanged. A raw newline would end the HELP line
// early.
std::string escapeHelp(std::string_view v) {
    std::string out;
    out.reserve(v.size());
    for (char c : v) {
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

std::string formatValue(double v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
    // Whole numbers of this size are exact in a double and are printed in full: 3.0 gives 3.
    // Fractions and larger numbers take the shortest text that reads back as the same double, such
    // as 0.25.
    if (v == std::trunc(v) && std::fabs(v) < 1e15) return fmt::format("{:.0f}", v);
    return fmt::format("{}", v);
}

}  // namespace tavrin::metrics
