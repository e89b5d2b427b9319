#pragma once

// The poll path of the dispatcher: every 5 seconds, the waiting rows written
// through the HIS API (issuer 'H', if_flag 0) that no notification brought.
// A backlog drains at the FHIR server's pace: a pass that found a full batch
// is followed at once by the next, and so is a pass that the notifier asked
// for because it had to drop a notification; a pass that lost the database
// is followed by the next as soon as the connection is back. A pass works on several orders
// at once, never on two of one patient or one accession number
// (poll_lanes.hpp).

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/db/connection_manager.hpp"
#include "common/db/pg_pool.hpp"
#include "common/service_runner.hpp"
#include "common/systemd/watchdog.hpp"
#include "standard/dispatcher/dispatcher.hpp"
#include "standard/dispatcher/work_tables.hpp"

namespace tavrin::dispatcher {

// The most ids of one table that one pass takes.
inline constexpr std::size_t kPollBatch = 100;

class FallbackPoller {
public:
    // `dispatcher` must outlive the poller. Its loop beats `heartbeat`, once
    // per pass and once per row.
    explicit FallbackPoller(const Dispatcher& dispatcher, systemd::Heartbeat heartbeat = {})
        : dispatcher_(dispatcher), heartbeat_(std::move(heartbeat)) {}

    // Runs the poll path until the stop, with its own connection manager;
    // starts afresh after a failed first connection (10 s later) or an
    // unexpected fault (5 s later). At the stop it claims nothing more; the
    // row in hand is finished, or given back when the drain deadline cuts its
    // work.
    void run(const StopContexts& stop) const;

private:
    // One pass: waiting orders, then waiting locations, each in ascending id
    // order. Returns whether either table had a full batch waiting.
    bool runFallbackOnce(const StopContexts& stop, const std::shared_ptr<db::PGPool>& pool,
                         db::DBConnectionManager& dbManager, WorkTables& tables) const;

    // Processes the waiting ids of one table with `process`; `kind` is
    // "examOrder" or "examLocation". With `keyColumns`, the rows are worked
    // in lanes, kept apart by those columns' values (see poll_lanes.hpp);
    // without, one after another. Returns whether the batch was full.
    template <class Process>
    bool pollTable(const StopContexts& stop, const std::shared_ptr<db::PGPool>& pool,
                   db::DBConnectionManager& dbManager, std::string_view kind, std::string_view processFailed,
                   const std::vector<std::string_view>& keyColumns, Process process) const;

    // Waits until `dbManager` has a connected pool other than `lost`, an
    // early pass is asked for, `nextTick` or the stop.
    void awaitReplacement(const Context& ctx, const db::DBConnectionManager& dbManager,
                          const std::shared_ptr<db::PGPool>& lost,
                          std::chrono::steady_clock::time_point nextTick) const;

    const Dispatcher& dispatcher_;
    systemd::Heartbeat heartbeat_;
    // Set by a pass whose query or row failed for want of the database.
    mutable std::atomic<bool> databaseLost_{false};
};

}  // namespace tavrin::dispatcher
