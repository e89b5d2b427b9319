/*
 * Registers the sync loop's counters once, in the constructor, and keeps references to them, so
 * what the registry handed out must outlive this object. Row counts leave through rows(), as
 * pointers that SyncManager puts into its work tables; handler results come in through
 * handlerOutcome(), once per call of a handler on a row.
 */
#include "custom/sync/sync_metrics.hpp"

#include "custom/sync/customer_sync.hpp"

namespace tavrin::custom {

SyncMetrics::SyncMetrics(metrics::Registry& registry)
    : cycles_(registry.counter("tavrinmiddle_sync_cycles_total", "Sync cycles run.").get()),
      reconnects_(registry
                      .counter("tavrinmiddle_database_reconnects_total",
                               "Lost middleware-database connections that started a reconnection, by user.", {"path"})
                      .with({"sync"})),
      claimed_(registry.counter("tavrinmiddle_sync_rows_claimed_total", "Work rows claimed, by table.", {"table"})),
      processed_(registry.counter("tavrinmiddle_sync_rows_processed_total",
                                  "Work rows given an outcome, by table and result (1 synced, 2 failed).",
                                  {"table", "result"})),
      handlers_(registry.counter("tavrinmiddle_sync_handler_outcomes_total",
                                 "Handler calls on claimed rows, by handler and outcome (ok, failed).",
                                 {"handler", "outcome"})),
      verificationFailures_(
          registry.counter("tavrinmiddle_sync_verification_failures_total", "Reports whose verification call failed.")
              .get()),
      hisWriteFailures_(registry.counter("tavrinmiddle_sync_his_write_failures_total",
                                         "Rows whose write into the HIS database failed, by table.", {"table"})) {
    (void)hisWriteFailures_.with({"examreport"});
    (void)hisWriteFailures_.with({"examorder"});
    // Uses the same lower-case labels that SyncManager::countIn passes later, so both reach the
    // same series.
    for (std::string_view table : {"examreport", "examorder"}) (void)rows(table);
}

db::RowCounters SyncMetrics::rows(std::string_view table) const {
    const std::string t(table);
    // The order matters: claimed, then result 1 (synced), then result 2 (failed); swapping the
    // last two would report failures as successes.
    return db::RowCounters{&claimed_.with({t}), &processed_.with({t, "1"}), &processed_.with({t, "2"})};
}

void SyncMetrics::handlerOutcome(std::string_view handler, bool ok) const {
    // Counted per handler, not per row: a row offered to two handlers adds two outcomes.
    handlers_.with({std::string(handler), ok ? "ok" : "failed"}).inc();
    if (ok) return;
    // A failure of a handler not named below shows only in the outcome family. A failed
    // kTypeTorvalenOrder call adds one there and one under "examorder".
    if (handler == kTypeRaveloReport) {
        verificationFailures_.inc();
    } else if (handler == kTypeTorvalenReport) {
        hisWriteFailures_.with({"examreport"}).inc();
    } else if (handler == kTypeTorvalenOrder) {
        hisWriteFailures_.with({"examorder"}).inc();
    }
}

}  // namespace tavrin::custom
