#include "standard/dispatcher/fallback_poller.hpp"

#include <chrono>

#include "common/fault.hpp"
#include "standard/dispatcher/location_processing.hpp"
#include "standard/dispatcher/order_processing.hpp"

namespace tavrin::dispatcher {

namespace {

using namespace std::chrono_literals;
constexpr auto kPollInterval = 5s;
constexpr auto kStatementLimit = 3s;

// Processes the waiting ids of one table; `kind` is "examOrder" or "examLocation".
template <class Process>
void pollTable(const Context& ctx, const std::shared_ptr<db::PgPool>& pool, const log::Logger& logger,
               db::DBConnectionManager& dbManager, const std::string& table, std::string_view kind,
               std::string_view processFailed, Process process) {
    auto ids = queryPendingIDs(ctx, pool, table);
    if (!ids) {
        logger.error("❌ fallback: query " + std::string(kind) + " pending failed", "error", ids.error());
        if (db::isDatabaseConnectionError(ids.error())) dbManager.TriggerReconnect();
        return;
    }
    for (const std::string& id : *ids) {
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
}

}  // namespace

Result<std::vector<std::string>> queryPendingIDs(const Context& ctx, const std::shared_ptr<db::PgPool>& pool,
                                                 const std::string& table) {
    // The output column has its own name so that ORDER BY sorts by the
    // numeric id, not by its text.
    const std::string sql = "SELECT id::text AS pending_id FROM " + table +
                            " WHERE issuer = 'H' AND if_flag = 0 ORDER BY id LIMIT 100";
    auto result = pool->exec(ctx.withTimeout(kStatementLimit), sql);
    if (!result) return fail(result.error());
    std::vector<std::string> ids;
    ids.reserve(static_cast<std::size_t>(result->rows()));
    for (int row = 0; row < result->rows(); ++row) ids.emplace_back(result->text(row, 0));
    return ids;
}

void runFallbackOnce(const Context& ctx, const std::shared_ptr<db::PgPool>& pool, const BackgroundConfig& cfg,
                     const log::Logger& logger, db::DBConnectionManager& dbManager) {
    try {
        pollTable(ctx, pool, logger, dbManager, cfg.DatabaseSchema + ".examOrder", "examOrder",
                  "❌ failed to process exam order in fallback", [&](const std::string& id) {
                      return processExamOrderByID(ctx, pool, id, cfg.FHIRURL, cfg.PACSURL, cfg.DatabaseSchema,
                                                  cfg.TimeZone, logger);
                  });
        pollTable(ctx, pool, logger, dbManager, cfg.DatabaseSchema + ".examLocation", "examLocation",
                  "❌ failed to process exam location in fallback", [&](const std::string& id) {
                      return processExamLocationByID(ctx, pool, id, cfg.FHIRURL, cfg.DatabaseSchema, logger);
                  });
    } catch (...) {
        logger.error("❌ Recovered from panic in runFallbackOnce", "panic", currentFaultDescription());
    }
}

void StartFallbackPoller(const Context& ctx, const log::Logger& logger, const BackgroundConfig& cfg) {
    // Each turn of this loop is a fresh start of the path with a new manager.
    while (!ctx.cancelled()) {
        try {
            db::DBConnectionManager dbManager(ctx, cfg.DatabaseURL, logger);
            if (auto connected = dbManager.Connect(); !connected) {
                logger.error("❌ failed to establish initial database connection for fallback poller", "error",
                             connected.error());
                ctx.sleepFor(10s);
                continue;
            }
            logger.info("ℹ️ fallback poller started", "interval", "5s");
            auto nextTick = std::chrono::steady_clock::now() + kPollInterval;
            while (true) {
                if (!ctx.sleepFor(nextTick - std::chrono::steady_clock::now())) {
                    logger.info("ℹ️ fallback poller stopped: context done");
                    dbManager.Close();
                    return;
                }
                // A pass longer than the interval delays the next tick; missed
                // ticks are not made up.
                nextTick += kPollInterval;
                if (nextTick < std::chrono::steady_clock::now()) nextTick = std::chrono::steady_clock::now() + kPollInterval;

                if (!dbManager.IsConnected()) {
                    logger.warn("⚠️ database not connected, skipping fallback poll");
                    dbManager.TriggerReconnect();
                } else if (const auto pool = dbManager.GetPool(); !pool) {
                    logger.warn("⚠️ database pool not available, skipping fallback poll");
                } else {
                    runFallbackOnce(ctx, pool, cfg, logger, dbManager);
                }
            }
        } catch (...) {
            logger.error("❌ Recovered from panic in StartFallbackPoller", "panic", currentFaultDescription());
            ctx.sleepFor(5s);
        }
    }
}

}  // namespace tavrin::dispatcher
