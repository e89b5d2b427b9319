#pragma once

// The sync loop of tavrinmiddle-custom. On every tick it claims a batch of
// waiting radiology-side exam reports and one of exam orders (issuer 'P',
// if_flag 0 → 1, at most 100 each, lowest ids first) and offers every claimed
// item to every enabled customer handler, in list order. The handlers record
// each item's outcome in the row themselves, through the claimed row; the
// manager only claims, distributes and logs.
//
// The claim is safe with several services on one table: rows that another
// claimant holds are skipped and the update re-tests if_flag, so a row is
// handed out once. It runs in a transaction of its own, so that a batch whose
// commit lost its answer is given back rather than left claimed: the rows
// that still carry the claim's token go back to waiting, and until a server
// answers that settlement it is owed and tried again at every cycle.
//
// A kind of row that no handler takes (e.g. orders without the HIS order
// writer) is not claimed at all: its rows wait for a configuration that
// handles them.
//
// At the stop no new batch is claimed; the batch in hand goes on until the
// drain deadline, and every row not offered to all handlers by then goes back
// to waiting.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.hpp"
#include "common/db/claimed_row.hpp"
#include "common/db/connection_manager.hpp"
#include "common/db/write_back.hpp"
#include "common/error.hpp"
#include "common/log/logger.hpp"
#include "common/records/exam_order.hpp"
#include "common/service_runner.hpp"
#include "common/systemd/watchdog.hpp"
#include "common/time/zoned_time.hpp"
#include "custom/models.hpp"
#include "custom/sync/customer_sync.hpp"
#include "custom/sync/sync_metrics.hpp"

namespace tavrin::custom {

// The most rows of each kind that one cycle claims.
inline constexpr int kSyncBatchSize = 100;

// The log lines of offering one kind of row to the handlers.
struct OfferMessages {
    std::string_view processing;   // debug, before each handler
    std::string_view failed;       // error, a handler returned an error
    std::string_view writeFailed;  // error, the failed result of a fault could not be written
};

// What the loop itself needs from the service configuration.
struct SyncSettings {
    std::string databaseURL;     // the middleware database, for the write-back's own connections
    std::string databaseSchema;  // names the work tables in every statement
    bool examReportSyncEnabled = false;
    bool examOrderSyncEnabled = false;
    std::chrono::nanoseconds syncInterval{0};
    std::optional<ZonedTime> syncDateTimeStart;  // rows created earlier are not claimed
};

class SyncManager {
public:
    // `dbManager` is not owned and must outlive the manager.
    // The handlers are offered every item in list order (see makeSyncManager
    // in custom/handlers.hpp for the list the service builds).
    SyncManager(db::DBConnectionManager& dbManager, SyncSettings settings, log::Logger logger,
                std::vector<std::unique_ptr<CustomerSyncHandler>> customerSyncs);

    // Runs a cycle one sync interval after the start and then on every tick
    // until the stop (its intake context); returns the cancellation. A cycle
    // under way finishes first, within the drain deadline. Ticks that fall due
    // during a long cycle are not made up one by one: at most one cycle
    // follows at once.
    Result<void> runSyncLoop(const StopContexts& stop);

    // Counts cycles, rows and handler outcomes in `metrics` (which outlives
    // the manager) from now on. Called before the loop starts.
    void countIn(const SyncMetrics& metrics);

    // The loop beats `heartbeat` while it waits for a tick and for every row
    // it offers. Set before the loop runs.
    void watchWith(systemd::Heartbeat heartbeat) { heartbeat_ = std::move(heartbeat); }

    // One cycle: reports, then orders. Failures are logged, never returned.
    Result<void> runSyncCycle(const StopContexts& stop);

    // Closes every handler, in list order.
    void close();

    // The steps of a cycle.
    Result<void> processExamReports(const StopContexts& stop);
    Result<void> processExamOrders(const StopContexts& stop);
    // Claims the next batch; the rows come in ascending id order, each able
    // to record its result and to go back to waiting (`work` is the context
    // whose cancellation cuts their work). A row that cannot be read (NULL in
    // a required column) is left out, given result 2 and logged with its id;
    // the rest of the batch is returned.
    Result<std::vector<ClaimedReport>> fetchAndMarkExamReports(const Context& work);
    Result<std::vector<ClaimedOrder>> fetchAndMarkExamOrders(const Context& work);

    // Records outcomes through lost connections; keeps what it could not write.
    db::WriteBack& writeBack() { return *writeBack_; }

    // Whether some enabled handler takes reports, orders.
    bool takesReports() const { return reportsHandled_; }
    bool takesOrders() const { return ordersHandled_; }

private:
    // The selection of waiting rows, and its parameters.
    std::string waitingCondition() const;
    db::Params waitingParams() const;
    // Claims a batch of `table` and returns its rows with `columns`, the last
    // one being the claim's transaction id. A claim whose commit lost its
    // answer gives back the rows it still holds (or owes that) and fails.
    Result<db::QueryResult> claimBatch(const std::shared_ptr<db::PGPool>& pool, const db::WorkTable& table,
                                       std::string_view columns);
    db::ClaimedRow claimedRow(const std::shared_ptr<const db::WorkTable>& table, std::int64_t id,
                              const Context& work) const;
    // Gives an unreadable claimed row result 2.
    void failUnreadableRow(const db::QueryResult& rows, int row, const db::WorkTable& table, const Error& why,
                           std::string_view readFailedMessage, std::string_view writeFailedMessage,
                           const Context& work);
    // Offers one claimed row to every enabled handler; the row is settled once
    // every handler had it, and goes back to waiting when the stop cut it.
    template <class Row, class Call>
    void offer(const StopContexts& stop, Row& row, const OfferMessages& messages, Call call);

    db::DBConnectionManager& dbManager_;
    SyncSettings settings_;
    log::Logger logger_;
    std::vector<std::unique_ptr<CustomerSyncHandler>> customerSyncs_;
    std::shared_ptr<db::WriteBack> writeBack_;
    std::shared_ptr<const db::WorkTable> reports_;
    std::shared_ptr<const db::WorkTable> orders_;
    const SyncMetrics* metrics_ = nullptr;
    bool reportsHandled_ = false;  // some handler takes reports
    bool ordersHandled_ = false;
    systemd::Heartbeat heartbeat_;
};

}  // namespace tavrin::custom
