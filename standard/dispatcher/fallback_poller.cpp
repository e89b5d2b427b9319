#include "standard/dispatcher/fallback_poller.hpp"

#include <chrono>
#include <vector>

#include "common/context.hpp"
#include "common/error.hpp"
#include "common/fault.hpp"
#include "standard/log_lines.hpp"

namespace tavrin::dispatcher {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
constexpr auto kPollInterval = 5s;
constexpr auto kStatementLimit = 3s;

// Up to kPollBatch ids (as text, lowest first) of the waiting issuer 'H' rows
// of `table` (schema-qualified, inserted as given).
Result<std::vector<std::string>> queryPendingIDs(const Context& ctx, const std::shared_ptr<db::PGPool>& pool,
                                                 const std::string& table) {
    // The output column has its own name so that ORDER BY sorts by the
    // numeric id, not by its text.
    const std::string sql = "SELECT id::text AS pending_id FROM " + table +
                            " WHERE issuer = 'H' AND if_flag = 0 ORDER BY id LIMIT " + std::to_string(kPollBatch);
    auto result = pool->exec(ctx.withTimeout(kStatementLimit), sql);
    if (!result) return fail(result.error());
    std::vector<std::string> ids;
    ids.reserve(static_cast<std::size_t>(result->rows()));
    for (int row = 0; row < result->rows(); ++row) ids.emplace_back(result->text(row, 0));
    return ids;
}

}  // namespace

template <class Process>
bool FallbackPoller::pollTable(const StopContexts& stop, const std::shared_ptr<db::PGPool>& pool,
                               db::DBConnectionManager& dbManager, std::string_view kind,
                               std::string_view processFailed, Process process) const {
    const log::Logger& logger = dispatcher_.logger();
    auto ids = queryPendingIDs(stop.intake, pool, dispatcher_.config().databaseSchema + "." + std::string(kind));
    if (!ids) {
        // A query cut short by the stop is no failure.
        if (stop.intake.cancelled()) return false;
        logger.error(logline::kPollQueryFailedPrefix + std::string(kind) + " pending failed", "error", ids.error());
        if (db::isDatabaseConnectionError(ids.error())) dbManager.triggerReconnect();
        return false;
    }
    for (const std::string& id : *ids) {
        heartbeat_.beat();
        // At the stop the rest of the batch is left waiting.
        if (stop.intake.cancelled()) return false;
        if (auto done = process(id); !done) {
            logger.error(processFailed, "id", id, "error", done.error());
            if (db::isDatabaseConnectionError(done.error())) dbManager.triggerReconnect();
        }
    }
    return ids->size() >= kPollBatch;
}

bool FallbackPoller::runFallbackOnce(const StopContexts& stop, const std::shared_ptr<db::PGPool>& pool,
                                     db::DBConnectionManager& dbManager, WorkTables& tables) const {
    const log::Logger& logger = dispatcher_.logger();
    bool full = false;
    // The pass's own guard; each row has its own inside the processors.
    try {
        full |= pollTable(stop, pool, dbManager, "examOrder", logline::kPolledOrderFailed, [&](const std::string& id) {
            return dispatcher_.orders().processExamOrderByID(stop.work, tables, id);
        });
        full |= pollTable(stop, pool, dbManager, "examLocation", logline::kPolledLocationFailed,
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

void FallbackPoller::run(const StopContexts& stop) const {
    const log::Logger& logger = dispatcher_.logger();
    const Context& ctx = stop.intake;
    dispatcher_.runPath(
        Path::Poll, stop, logline::kPollerConnectionFailed, logline::kPollerFaulted,
        [&](db::DBConnectionManager& dbManager, WorkTables& tables) {
            logger.info(logline::kPollerStarted, "interval", "5s");
            auto nextTick = Clock::now() + kPollInterval;
            bool again = false;  // the last pass found a full batch
            while (true) {
                heartbeat_.beat();
                // The next pass waits for its tick, unless more rows are known
                // to be waiting or the notifier had to drop one.
                if (!again) dispatcher_.earlyPass().waitUntil(ctx, nextTick);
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
                if (!dbManager.isConnected()) {
                    logger.warn(logline::kPollSkippedNotConnected);
                    dbManager.triggerReconnect();
                } else if (const auto pool = dbManager.pool(); !pool) {
                    logger.warn(logline::kPollSkippedNoPool);
                } else {
                    dispatcher_.metrics().pollPasses().inc();
                    again = runFallbackOnce(stop, pool, dbManager, tables);
                }
            }
        },
        heartbeat_);
}

}  // namespace tavrin::dispatcher
