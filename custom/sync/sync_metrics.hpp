#pragma once

// What the sync service counts: sync cycles, rows claimed and given an
// outcome per work table, each handler's outcomes, the failures of the report
// verification and of the writes into the HIS, and database reconnections.
// Made once in main and handed to the SyncManager.

#include <string>
#include <string_view>

#include "common/db/claimed_row.hpp"
#include "common/metrics/registry.hpp"

namespace tavrin::custom {

class SyncMetrics {
public:
    explicit SyncMetrics(metrics::Registry& registry);

    metrics::Counter& cycles() const { return cycles_; }
    metrics::Counter& reconnects() const { return reconnects_; }
    // `table` as the journal names it: "examreport" or "examorder".
    db::RowCounters rows(std::string_view table) const;
    // A handler's call on one row: "ok" or "failed". A failed call of the
    // report verification, or of a writer into the HIS, counts there too.
    void handlerOutcome(std::string_view handler, bool ok) const;

private:
    metrics::Counter& cycles_;
    metrics::Counter& reconnects_;
    metrics::Family<metrics::Counter>& claimed_;
    metrics::Family<metrics::Counter>& processed_;
    metrics::Family<metrics::Counter>& handlers_;
    metrics::Counter& verificationFailures_;
    metrics::Family<metrics::Counter>& hisWriteFailures_;
};

}  // namespace tavrin::custom
