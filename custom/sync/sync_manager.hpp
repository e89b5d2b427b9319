#pragma once

// The sync loop of tavrinmiddle-custom. On every tick it claims a batch of
// waiting radiology-side exam reports and one of exam orders (issuer 'P',
// if_flag 0 → 1, at most 100 each, lowest ids first) and offers every claimed
// item to every enabled customer handler, in list order. The handlers record
// each item's outcome in the row themselves; the manager only claims,
// distributes and logs.
//
// The claim is safe with several services on one table: rows that another
// claimant holds are skipped and the update re-tests if_flag, so a row is
// handed out once.

#include <memory>
#include <vector>

#include "common/context.hpp"
#include "common/db/connection_manager.hpp"
#include "common/error.hpp"
#include "common/log/logger.hpp"
#include "common/records/exam_order.hpp"
#include "custom/config.hpp"
#include "custom/models.hpp"
#include "custom/sync/customer_sync.hpp"
#include "custom/sync/customer_sync_factory.hpp"

namespace tavrin::custom {

// The most rows of each kind that one cycle claims.
inline constexpr int kSyncBatchSize = 100;

class SyncManager {
public:
    // `dbManager` is not owned and must outlive the manager.
    SyncManager(db::DBConnectionManager& dbManager, Config cfg, log::Logger logger,
                std::vector<std::unique_ptr<CustomerSyncHandler>> customerSyncs, CustomerSyncFactory syncFactory);

    // Runs a cycle one sync interval after the start and then on every tick
    // until `ctx` is cancelled; returns the cancellation. A cycle under way
    // finishes first. Ticks that fall due during a long cycle are not made up
    // one by one: at most one cycle follows at once.
    Result<void> RunSyncLoop(const Context& ctx);

    // One cycle: reports, then orders. Failures are logged, never returned.
    Result<void> RunSyncCycle(const Context& ctx);

    // Closes every handler, in list order.
    void Close();

    // The steps of a cycle.
    Result<void> processExamReports(const Context& ctx);
    Result<void> processExamOrders(const Context& ctx);
    // Claims the next batch; the rows come in ascending id order. A row that
    // cannot be read (NULL in a required column) is left out, given result 2
    // and logged with its id; the rest of the batch is returned.
    Result<std::vector<ExamReport>> fetchAndMarkExamReports(const Context& ctx);
    Result<std::vector<ExamOrder>> fetchAndMarkExamOrders(const Context& ctx);

private:
    // The selection of waiting rows, and its parameters.
    std::string waitingCondition() const;
    db::Params waitingParams() const;
    // Gives a row whose handler faulted result 2 on the current pool.
    void failFaultedRow(const Context& ctx, std::string_view table, std::int64_t id, std::string_view writeFailedMessage);
    // Gives an unreadable claimed row result 2.
    void failUnreadableRow(const Context& ctx, const std::shared_ptr<db::PgPool>& pool, std::string_view table,
                           std::string_view id, const Error& why, std::string_view readFailedMessage,
                           std::string_view writeFailedMessage);

    db::DBConnectionManager& dbManager_;
    Config cfg_;
    log::Logger logger_;
    std::vector<std::unique_ptr<CustomerSyncHandler>> customerSyncs_;
    CustomerSyncFactory syncFactory_;
};

// Builds the handler list from `cfg` and the manager around it. Needs a
// connected `dbManager` ("database connection not available" otherwise);
// a failing handler set-up reads "initializing customer syncs: …".
Result<std::unique_ptr<SyncManager>> NewSyncManager(const Context& ctx, const log::Logger& logger,
                                                    db::DBConnectionManager& dbManager, const Config& cfg);

}  // namespace tavrin::custom
