#include "standard/dispatcher/fallback_poller.hpp"

#include <algorithm>
#include <chrono>
#include <optional>
#include <vector>

#include "common/context.hpp"
#include "common/error.hpp"
#include "common/fault.hpp"
#include "common/text/unicode.hpp"
#include "standard/dispatcher/poll_lanes.hpp"
#include "standard/log_lines.hpp"

namespace tavrin::dispatcher {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
constexpr auto kPollInterval = 5s;
constexpr auto kStatementLimit = 3s;
// How often a poller that lost the database looks for the new pool.
constexpr auto kReplacementCheck = 100ms;

// Up to kPollBatch waiting issuer 'H' rows of `table` (schema-qualified,
// inserted as given), lowest id first: each id (as text) with the values of
// `keyColumns` (lower case, each under its column's name; NULLs left out) as
// the keys that tie rows together.
Result<std::vector<PendingRow>> queryPendingRows(const Context& ctx, const std::shared_ptr<db::PGPool>& pool,
                                                 const std::string& table,
                                                 const std::vector<std::string_view>& keyColumns) {
    // The output column has its own name so that ORDER BY sorts by the
    // numeric id, not by its text.
    std::string sql = "SELECT id::text AS pending_id";
    for (std::string_view column : keyColumns) sql += ", " + std::string(column);
    sql += " FROM " + table + " WHERE issuer = 'H' AND if_flag = 0 ORDER BY id LIMIT " + std::to_string(kPollBatch);
    auto result = pool->exec(ctx.withTimeout(kStatementLimit), sql);
    if (!result) return fail(result.error());
    std::vector<PendingRow> rows(static_cast<std::size_t>(result->rows()));
    for (int row = 0; row < result->rows(); ++row) {
        PendingRow& pending = rows[static_cast<std::size_t>(row)];
        pending.id = result->text(row, 0);
        for (std::size_t k = 0; k < keyColumns.size(); ++k) {
            const int column = static_cast<int>(k) + 1;
            if (result->isNull(row, column)) continue;
            pending.keys.push_back(std::string(keyColumns[k]) + ":" + text::toLowerASCII(result->text(row, column)));
        }
    }
    return rows;
}

// The keys of an order that must not be worked at the same time as another
// row with the same key: its patient (the Patient search and writes, the
// PACS record) and its accession number (the ServiceRequest). Letter case is
// ignored, as some FHIR servers ignore it in a search.
const std::vector<std::string_view> kOrderKeys{"patient_id", "accession_number"};

}  // namespace

template <class Process>
bool FallbackPoller::pollTable(const StopContexts& stop, const std::shared_ptr<db::PGPool>& pool,
                               db::DBConnectionManager& dbManager, std::string_view kind,
                               std::string_view processFailed, const std::vector<std::string_view>& keyColumns,
                               Process process) const {
    const log::Logger& logger = dispatcher_.logger();
    auto rows =
        queryPendingRows(stop.intake, pool, dispatcher_.config().databaseSchema + "." + std::string(kind), keyColumns);
    if (!rows) {
        // A query cut short by the stop is no failure.
        if (stop.intake.cancelled()) return false;
        logger.error(logline::kPollQueryFailedPrefix + std::string(kind) + " pending failed", "error", rows.error());
        if (db::isDatabaseConnectionError(rows.error())) {
            databaseLost_ = true;
            dbManager.triggerReconnect();
        }
        return false;
    }
    // Without keys, the rows go one after another on this thread.
    std::vector<std::vector<std::string>> groups;
    if (keyColumns.empty()) {
        groups.emplace_back();
        for (const PendingRow& row : *rows) groups.front().push_back(row.id);
    } else {
        groups = groupRows(*rows);
    }
    runInLanes(groups, keyColumns.empty() ? 1 : kPollLanes, [&](const std::string& id) {
        heartbeat_.beat();
        // At the stop the rest of the batch is left waiting.
        if (stop.intake.cancelled()) return false;
        // Each lane is a guard of its own: a fault ends the lane, as it ends
        // the pass on this thread.
        try {
            if (auto done = process(id); !done) {
                logger.error(processFailed, "id", id, "error", done.error());
                if (db::isDatabaseConnectionError(done.error())) {
                    databaseLost_ = true;
                    dbManager.triggerReconnect();
                }
            }
            return true;
        } catch (...) {
            logger.error(logline::kPollPassFaulted, "panic", currentFaultDescription());
            return false;
        }
    });
    return !stop.intake.cancelled() && rows->size() >= kPollBatch;
}

bool FallbackPoller::runFallbackOnce(const StopContexts& stop, const std::shared_ptr<db::PGPool>& pool,
                                     db::DBConnectionManager& dbManager, WorkTables& tables) const {
    const log::Logger& logger = dispatcher_.logger();
    bool full = false;
    // The pass's own guard; each row has its own inside the processors.
    try {
        full |= pollTable(
            stop, pool, dbManager, "examOrder", logline::kPolledOrderFailed, kOrderKeys,
            [&](const std::string& id) { return dispatcher_.orders().processExamOrderByID(stop.work, tables, id); });
        // Locations stay one after another: they are few, and rows of one
        // location must reach the FHIR server in order.
        full |= pollTable(stop, pool, dbManager, "examLocation", logline::kPolledLocationFailed, {},
                          [&](const std::string& id) {
                              return dispatcher_.locations().processExamLocationByID(
                                  stop.work, tables, id, [&logger, &id](const std::string& fault) {
                                      logger.error(logline::kPolledLocationFaulted, "id", id, "panic", fault);
                                  });
                          });
    } catch (...) {
        logger.error(logline::kPollPassFaulted, "panic", currentFaultDescription());
    }
    return full;
}

void FallbackPoller::awaitReplacement(const Context& ctx, const db::DBConnectionManager& dbManager,
                                      const std::shared_ptr<db::PGPool>& lost, Clock::time_point nextTick) const {
    while (Clock::now() < nextTick && !ctx.cancelled()) {
        const auto pool = dbManager.pool();
        if (pool && pool != lost && dbManager.isConnected()) return;
        if (dispatcher_.earlyPass().waitUntil(ctx, std::min(nextTick, Clock::now() + kReplacementCheck))) return;
    }
}

void FallbackPoller::run(const StopContexts& stop) const {
    const log::Logger& logger = dispatcher_.logger();
    const Context& ctx = stop.intake;
    dispatcher_.runPath(
        Path::Poll, stop, logline::kPollerConnectionFailed, logline::kPollerFaulted,
        [&](db::DBConnectionManager& dbManager, WorkTables& tables) {
            logger.info(logline::kPollerStarted, "interval", "5s");
            auto nextTick = Clock::now() + kPollInterval;
            bool again = false;  // the last pass found a full batch
            // The pool the last pass lost the database on, or could not run
            // without; null after a pass that ran.
            std::optional<std::shared_ptr<db::PGPool>> lost;
            while (true) {
                heartbeat_.beat();
                // The next pass waits for its tick, unless more rows are known
                // to be waiting or the notifier had to drop one. After a pass
                // that lost the database, it runs as soon as the connection
                // manager has a new pool: the rows that pass left wait for it.
                if (!again && lost) {
                    awaitReplacement(ctx, dbManager, *lost, nextTick);
                } else if (!again) {
                    dispatcher_.earlyPass().waitUntil(ctx, nextTick);
                }
                if (ctx.cancelled()) {
                    logger.info(logline::kPollerStopped);
                    dbManager.close();
                    return;
                }
                // A pass longer than the interval delays the next tick; missed
                // ticks are not made up.
                if (Clock::now() >= nextTick) {
                    nextTick += kPollInterval;
                    if (nextTick < Clock::now()) nextTick = Clock::now() + kPollInterval;
                }

                // Outcomes that could not be written earlier come first.
                dispatcher_.writeBack().retryOwed();
                again = false;
                lost.reset();
                if (!dbManager.isConnected()) {
                    logger.warn(logline::kPollSkippedNotConnected);
                    dbManager.triggerReconnect();
                    lost = dbManager.pool();
                } else if (const auto pool = dbManager.pool(); !pool) {
                    logger.warn(logline::kPollSkippedNoPool);
                    lost = pool;
                } else {
                    dispatcher_.metrics().pollPasses().inc();
                    databaseLost_ = false;
                    again = runFallbackOnce(stop, pool, dbManager, tables);
                    if (databaseLost_) {
                        again = false;
                        lost = pool;
                    }
                }
            }
        },
        heartbeat_);
}

}  // namespace tavrin::dispatcher
