/*
 * Registers the dispatcher's counters and its gauge, and resolves the labelled ones that the paths
 * and peers use. Construction has two steps: the families are registered first, then a private
 * constructor picks the individual counters out of them. What is kept are references and pointers
 * into the registry, which must therefore outlive these objects. Only the request counters are
 * looked up at each event, because their status label is not known beforehand.
 */
#include "standard/dispatcher/dispatcher_metrics.hpp"

#include <utility>

namespace tavrin::dispatcher {

// Carries the registered families from the public constructor to the private one. It holds
// references only, so the bundle itself may be temporary.
struct DispatcherFamilies {
    metrics::Family<metrics::Counter>& requests;
    metrics::Family<metrics::Counter>& retries;
    metrics::Family<metrics::Counter>& drops;
    metrics::Family<metrics::Counter>& claimed;
    metrics::Family<metrics::Counter>& processed;
    metrics::Family<metrics::Counter>& reconnects;
};

namespace {

DispatcherFamilies families(metrics::Registry& registry) {
    return DispatcherFamilies{
        registry.counter("tavrinmiddle_dispatcher_peer_requests_total",
                         "Requests to the FHIR server and the PACS, by peer and answered status (\"error\": no "
                         "answer came).",
                         {"peer", "status"}),
        registry.counter("tavrinmiddle_dispatcher_peer_retries_total",
                         "Requests to the FHIR server and the PACS repeated after a failure.", {"peer"}),
        registry.counter("tavrinmiddle_dispatcher_notification_drops_total",
                         "Notifications not handled when they came, their rows left to the poll: the queue was "
                         "full, or the database was away.",
                         {"reason"}),
        registry.counter("tavrinmiddle_dispatcher_rows_claimed_total", "Work rows claimed, by path and table.",
                         {"path", "table"}),
        registry.counter("tavrinmiddle_dispatcher_rows_processed_total",
                         "Work rows given an outcome, by path, table and result (1 delivered, 2 failed).",
                         {"path", "table", "result"}),
        registry.counter("tavrinmiddle_database_reconnects_total",
                         "Lost middleware-database connections that started a reconnection, by user.", {"path"}),
    };
}

// Label values are matched to names by position, so their order must follow the lists in
// `families`. For "poll" and "examorder" the three counters are claimed {poll, examorder}, then
// processed {poll, examorder, 1} for delivered and {poll, examorder, 2} for failed.
db::RowCounters rowCounters(const DispatcherFamilies& f, std::string_view path, std::string_view table) {
    const std::string p(path);
    const std::string t(table);
    return db::RowCounters{&f.claimed.with({p, t}), &f.processed.with({p, t, "1"}), &f.processed.with({p, t, "2"})};
}

}  // namespace

PeerMetrics::PeerMetrics(metrics::Family<metrics::Counter>& requests, metrics::Counter& retries, std::string peer)
    : requests_(requests), retries_(retries), peer_(std::move(peer)) {}

void PeerMetrics::answered(long status) const {
    // The range check bounds the number of label values: 404 is counted as "404", while 0 and 600
    // both become "other".
    const std::string label = status >= 100 && status <= 599 ? std::to_string(status) : "other";
    requests_.with({peer_, label}).inc();
}

// "error" cannot collide with a label from `answered`, which gives a number or "other".
void PeerMetrics::noAnswer() const { requests_.with({peer_, "error"}).inc(); }

// Delegating lets one `families` result serve all the member initialisers. The temporary lasts
// until the private constructor has finished, and nothing keeps a reference to the bundle itself.
DispatcherMetrics::DispatcherMetrics(metrics::Registry& registry) : DispatcherMetrics(families(registry), registry) {}

DispatcherMetrics::DispatcherMetrics(const DispatcherFamilies& f, metrics::Registry& registry)
    : fhir_(f.requests, f.retries.with({"fhir"}), "fhir"),
      pacs_(f.requests, f.retries.with({"pacs"}), "pacs"),
      dropsQueueFull_(f.drops.with({"queue_full"})),
      dropsDatabaseAway_(f.drops.with({"database_away"})),
      pollPasses_(registry.counter("tavrinmiddle_dispatcher_poll_passes_total", "Passes of the fallback poll.").get()),
      listenerHears_(registry
                         .gauge("tavrinmiddle_dispatcher_listener_hears_notifications",
                                "1 when the listening connection heard its own test notification, 0 when it did "
                                "not (orders then wait for the poll), before the check and while nobody listens.")
                         .get()) {
    // Fills every slot of the three arrays. `reconnects()` dereferences its pointer unchecked, so
    // a path left out here would be a null dereference. A third path would also need larger arrays
    // and a new `index`, which gives 1 for anything but Notify.
    for (Path path : {Path::Notify, Path::Poll}) {
        orders_[index(path)] = rowCounters(f, pathName(path), "examorder");
        locations_[index(path)] = rowCounters(f, pathName(path), "examlocation");
        reconnects_[index(path)] = &f.reconnects.with({std::string(pathName(path))});
    }
}

}  // namespace tavrin::dispatcher
