#include "standard/dispatcher/fallback_poller.hpp"

#include <chrono>

#include "common/fault.hpp"
#include "standard/dispatcher/location_processing.hpp"
#include "standard/dispatcher/order_processing.hpp"

namespace tavrin::dispatcher {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
constexpr auto kPollInterval = 5s;
constexpr auto kStatementLimit = 3s;

// Processes the waiting ids of one table; `kind` is "examOrder" or
// "examLocation". Returns whether the batch was full.
template <class Process>
bool pollTable(const StopContexts& stop, const std::shared_ptr<db::PgPool>& pool, const log::Logger& logger,
               db::DBConnectionManager& dbManager, const std::string& table, std::string_view kind,
               std::string_view processFailed, Process process) {
    auto ids = queryPendingIDs(stop.intake, pool, table);
    if (!ids) {
        // A query cut short by the stop is no failure.
        if (stop.intake.cancelled()) return false;
        logger.error("❌ fallback: query " + std::string(kind) + " pending failed", "error", ids.error());
        if (db::isDatabaseConnectionError(ids.error())) dbManager.TriggerReconnect();
        return false;
    }
    for (const std::string& id : *ids) {
        // At the stop the rest of the batch is left waiting.
        if (stop.intake.cancelled()) return false;
        try {
            if (auto done = process(id); !done) {
                logger.error(processFailed, "id", id, "error", done.error());
                if (db::isDatabaseConnectionError(done.error())) dbManager.TriggerReconnect();
            }
        } catch (...) {
            logger.error("❌ Recovered from panic processing " + std::string(kind), "id", id, "panic",
                         currentFaultDescription());
        }
    }
    return ids->size() >= kPollBatch;
}

}  // namespace

Result<std::vector<std::string>> queryPendingIDs(const Context& ctx, const std::shared_ptr<db::PgPool>& pool,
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

bool runFallbackOnce(const StopContexts& stop, const std::shared_ptr<db::PgPool>& pool, const Dispatcher& dispatcher,
                     db::DBConnectionManager& dbManager, WorkTables& tables) {
    const log::Logger& logger = dispatcher.logger;
    const BackgroundConfig& cfg = dispatcher.cfg;
    bool full = false;
    try {
        full |= pollTable(stop, pool, logger, dbManager, cfg.DatabaseSchema + ".examOrder", "examOrder",
                          "❌ failed to process exam order in fallback", [&](const std::string& id) {
                              return processExamOrderByID(stop.work, tables, id, cfg.FHIRURL, cfg.PACSURL,
                                                          cfg.TimeZone, logger);
                          });
        full |= pollTable(stop, pool, logger, dbManager, cfg.DatabaseSchema + ".examLocation", "examLocation",
                          "❌ failed to process exam location in fallback", [&](const std::string& id) {
                              return processExamLocationByID(stop.work, tables, id, cfg.FHIRURL, logger);
                          });
    } catch (...) {
        logger.error("❌ Recovered from panic in runFallbackOnce", "panic", currentFaultDescription());
    }
    return full;
}

void StartFallbackPoller(const StopContexts& stop, const Dispatcher& dispatcher) {
    const log::Logger& logger = dispatcher.logger;
    const Context& ctx = stop.intake;
    // Each turn of this loop is a fresh start of the path with a new manager.
    while (!ctx.cancelled()) {
        try {
            db::DBConnectionManager dbManager(stop.work, dispatcher.cfg.DatabaseURL, logger);
            if (auto connected = dbManager.Connect(); !connected) {
                logger.error("❌ failed to establish initial database connection for fallback poller", "error",
                             connected.error());
                ctx.sleepFor(10s);
                continue;
            }
            WorkTables tables([&dbManager] { return dbManager.GetPool(); }, dispatcher.cfg.DatabaseSchema,
                              dispatcher.writeBack, stop.work, logger);
            logger.info("ℹ️ fallback poller started", "interval", "5s");
            auto nextTick = Clock::now() + kPollInterval;
            bool again = false;  // the last pass found a full batch
            while (true) {
                // The next pass waits for its tick, unless more rows are known
                // to be waiting or the notifier had to drop one.
                if (!again) dispatcher.earlyPass->waitUntil(ctx, nextTick);
                if (ctx.cancelled()) {
                    logger.info("ℹ️ fallback poller stopped: context done");
                    dbManager.Close();
                    return;
                }
                // A pass longer than the interval delays the next tick; missed
                // ticks are not made up.
                if (Clock::now() >= nextTick) {
                    nextTick += kPollInterval;
                    if (nextTick < Clock::now()) nextTick = Clock::now() + kPollInterval;
                }

                // Outcomes that could not be written earlier come first.
                dispatcher.writeBack->retryOwed();
                again = false;
                if (!dbManager.IsConnected()) {
                    logger.warn("⚠️ database not connected, skipping fallback poll");
                    dbManager.TriggerReconnect();
                } else if (const auto pool = dbManager.GetPool(); !pool) {
                    logger.warn("⚠️ database pool not available, skipping fallback poll");
                } else {
                    again = runFallbackOnce(stop, pool, dispatcher, dbManager, tables);
                }
            }
        } catch (...) {
            logger.error("❌ Recovered from panic in StartFallbackPoller", "panic", currentFaultDescription());
            ctx.sleepFor(5s);
        }
    }
}

}  // namespace tavrin::dispatcher
