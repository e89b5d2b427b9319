#pragma once

// What the order dispatcher counts: rows claimed and processed by path
// (notify, poll), table and outcome; requests to the FHIR server and the PACS
// by status, and their retries; notifications dropped; whether the listener
// hears notifications; poll passes; database reconnections. Made once in main
// and handed to the Dispatcher.

#include <array>
#include <string>
#include <string_view>

#include "common/db/claimed_row.hpp"
#include "common/metrics/registry.hpp"

namespace tavrin::dispatcher {

enum class Path { Notify, Poll };

// The counters of one peer (the FHIR server or the PACS).
class PeerMetrics {
public:
    PeerMetrics(metrics::Family<metrics::Counter>& requests, metrics::Counter& retries, std::string peer);

    // An answer with `status` (any status, success or not).
    void answered(long status) const;
    // A request that got no answer (refused, reset, timed out).
    void noAnswer() const;
    // An attempt repeated after a failure.
    void retried() const { retries_.inc(); }

private:
    metrics::Family<metrics::Counter>& requests_;
    metrics::Counter& retries_;
    std::string peer_;
};

struct DispatcherFamilies;

class DispatcherMetrics {
public:
    explicit DispatcherMetrics(metrics::Registry& registry);

    // The counters of a path's work tables.
    db::RowCounters orders(Path path) const { return orders_[index(path)]; }
    db::RowCounters locations(Path path) const { return locations_[index(path)]; }
    metrics::Counter& reconnects(Path path) const { return *reconnects_[index(path)]; }

    const PeerMetrics& fhir() const { return fhir_; }
    const PeerMetrics& pacs() const { return pacs_; }
    // A notification whose row was left to the poller: its queue was full,
    // or the database was away when it came.
    metrics::Counter& dropsQueueFull() const { return dropsQueueFull_; }
    metrics::Counter& dropsDatabaseAway() const { return dropsDatabaseAway_; }
    metrics::Counter& pollPasses() const { return pollPasses_; }
    // 1 while the listening connection has heard its own test notification,
    // 0 when it did not, before the check and while nobody listens.
    metrics::Gauge& listenerHears() const { return listenerHears_; }

    static std::string_view pathName(Path path) { return path == Path::Notify ? "notify" : "poll"; }

private:
    DispatcherMetrics(const DispatcherFamilies& families, metrics::Registry& registry);
    static std::size_t index(Path path) { return path == Path::Notify ? 0 : 1; }

    PeerMetrics fhir_;
    PeerMetrics pacs_;
    metrics::Counter& dropsQueueFull_;
    metrics::Counter& dropsDatabaseAway_;
    metrics::Counter& pollPasses_;
    metrics::Gauge& listenerHears_;
    std::array<db::RowCounters, 2> orders_{};
    std::array<db::RowCounters, 2> locations_{};
    std::array<metrics::Counter*, 2> reconnects_{};
};

}  // namespace tavrin::dispatcher
