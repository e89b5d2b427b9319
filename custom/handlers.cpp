/*
 * Turns the configuration into a sync manager with its handlers. makeSyncManager checks that the
 * database is connected, has a CustomerSyncFactory build the handlers, logs them and moves them
 * into the manager; a set-up error is returned before a manager exists. The small functions ahead
 * of the factory copy configuration fields into each connector's settings by position, so their
 * argument order must match the field order of the structs. Handlers built in one call share one
 * pool source and one set of batch reads.
 */
#include "custom/handlers.hpp"

#include <chrono>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "custom/log_lines.hpp"
#include "custom/sync/batch_reads.hpp"
#include "custom/sync/customer_handler.hpp"

namespace tavrin::custom {

SyncSettings syncSettings(const Config& cfg) {
    return SyncSettings{cfg.databaseURL,          cfg.databaseSchema, cfg.examReportSyncEnabled,
                        cfg.examOrderSyncEnabled, cfg.syncInterval,   cfg.syncDateTimeStart};
}

// Rounding up keeps a positive timeout from becoming zero: 300 microseconds gives 1 ms, where
// truncation would give 0.
HISDatabaseSettings hisDatabaseSettings(const Config& cfg) {
    // Whole milliseconds, rounded up.
    return HISDatabaseSettings{cfg.torvalenDatabaseURL,
                               std::chrono::ceil<std::chrono::milliseconds>(cfg.torvalenDatabaseTimeout)};
}

HISReportWriterSettings hisReportWriterSettings(const Config& cfg) {
    return HISReportWriterSettings{cfg.torvalenTimeCorrection};
}

HISOrderWriterSettings hisOrderWriterSettings(const Config& cfg) {
    return HISOrderWriterSettings{cfg.torvalenTimeCorrection, cfg.torvalenRetryAttempts};
}

PractitionerLookupSettings practitionerLookupSettings(const Config& cfg) {
    return PractitionerLookupSettings{cfg.torvalenOrderFHIRMode, cfg.fhirURL};
}

// The retry count is passed on as configured; retryBatchSize later raises anything below 1 to 1.
ReportVerificationSettings reportVerificationSettings(const Config& cfg) {
    return ReportVerificationSettings{cfg.raveloReportXAPIKey, cfg.raveloReportVerifyURL, cfg.raveloRetryAttempts};
}

// The cache and the FHIR client are made here rather than per call, so repeated
// createCustomerSyncs calls on one factory share them.
CustomerSyncFactory::CustomerSyncFactory(log::Logger logger, Config cfg)
    : logger_(std::move(logger)),
      cfg_(std::move(cfg)),
      cache_(std::make_shared<TorvalenCache>()),
      fhirClient_(std::make_shared<const http::HTTPClient>()) {}

Result<std::vector<std::unique_ptr<CustomerSyncHandler>>> CustomerSyncFactory::createCustomerSyncs(
    const Context& ctx, PoolSource pgPool) const {
    if (!pgPool) return fail("invalid pgPool type");
    // The handlers share one read of what they look up about each claimed batch.
    const MiddlewareDatabase middleware{pgPool, cfg_.databaseSchema,
                                        std::make_shared<BatchReads>(pgPool, cfg_.databaseSchema)};
    std::vector<std::unique_ptr<CustomerSyncHandler>> handlers;

    // The HIS writers each open a connection of their own.
    const auto openHIS = [&](std::string_view type) -> Result<std::unique_ptr<mysql::Database>> {
        // The type labels both the logger and the error, so a failure shows which of the two
        // writers could not connect.
        auto his = openHISDatabase(ctx, hisDatabaseSettings(cfg_), handlerLogger(logger_, type));
        if (!his) {
            return fail(wrap(fmt::format("creating sync for {}", type),
                             wrap(fmt::format("initializing Torvalen for {}", type), his.error())));
        }
        return his;
    };

    if (cfg_.torvalenReportEnabled) {
        auto his = openHIS(kTypeTorvalenReport);
        if (!his) return fail(his.error());
        handlers.push_back(
            std::make_unique<HISReportWriter>(hisReportWriterSettings(cfg_), std::move(*his), middleware, logger_));
    }
    if (cfg_.torvalenOrderEnabled) {
        auto his = openHIS(kTypeTorvalenOrder);
        if (!his) return fail(his.error());
        // The lookup gets its own copy of the middleware handle, still pointing at the BatchReads
        // the other handlers use.
        PractitionerLookup staff(practitionerLookupSettings(cfg_), middleware, fhirClient_,
                                 handlerLogger(logger_, kTypeTorvalenOrder));
        handlers.push_back(std::make_unique<HISOrderWriter>(hisOrderWriterSettings(cfg_), std::move(*his),
                                                            std::move(staff), cache_, middleware, logger_));
    }
    if (cfg_.raveloReportEnabled) {
        // No pause is passed, so the wait between batches is a real one.
        handlers.push_back(std::make_unique<ReportVerification>(reportVerificationSettings(cfg_), middleware, logger_));
    }
    return handlers;
}

Result<std::unique_ptr<SyncManager>> makeSyncManager(const Context& ctx, const log::Logger& logger,
                                                     db::DBConnectionManager& dbManager, const Config& cfg) {
    // The factory ends with this function; the cache and the FHIR client live on through the
    // shared pointers handed to the order writer and its lookup.
    const CustomerSyncFactory factory(logger, cfg);
    // Checked once, at start-up; a pool that goes away later shows when a handler next asks
    // currentPool for it.
    if (!dbManager.pool()) return fail("database connection not available");

    // Handlers ask for the manager's pool of the moment before each
    // statement, so a pool rebuilt after a lost connection reaches them too.
    PoolSource currentPool = [&dbManager] { return dbManager.pool(); };
    auto handlers = factory.createCustomerSyncs(ctx, std::move(currentPool));
    if (!handlers) return fail(wrap("initializing customer syncs", handlers.error()));

    logger.info(logline::kCustomerSyncsInitialized, "count", handlers->size());
    // The names are logged before the list is moved into the manager, after which it must not be
    // read here.
    for (const auto& handler : *handlers) logger.info(logline::kCustomerSyncEnabled, "name", handler->name());
    auto manager = std::make_unique<SyncManager>(dbManager, syncSettings(cfg), logger, std::move(*handlers));
    // A kind switched on that no handler takes is left waiting, not claimed.
    if (cfg.examReportSyncEnabled && !manager->takesReports()) {
        logger.warn(logline::kReportsWithoutHandler, "setting", "EXAMREPORT_SYNC");
    }
    if (cfg.examOrderSyncEnabled && !manager->takesOrders()) {
        logger.warn(logline::kOrdersWithoutHandler, "setting", "EXAMORDER_SYNC");
    }
    return manager;
}

}  // namespace tavrin::custom
