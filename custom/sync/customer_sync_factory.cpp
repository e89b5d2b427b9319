/*
 * Turns the switches and settings of the service configuration into one record per switched-on
 * type, then builds a handler from each record. Settings travel as a map of texts, so numbers are
 * turned into text here, and the handler looks values up by the same key names.
 * CreateCustomerSyncs() works on a fresh list from getCustomerConfigs() and hands the finished
 * handlers to the caller, keeping none itself.
 */
#include "custom/sync/customer_sync_factory.hpp"

#include <chrono>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "custom/sync/generic_sync.hpp"

namespace tavrin::custom {

CustomerSyncFactory::CustomerSyncFactory(log::Logger logger, Config cfg)
    : logger_(std::move(logger)), cfg_(std::move(cfg)) {}

std::vector<CustomerSyncConfig> CustomerSyncFactory::getCustomerConfigs() const {
    std::vector<CustomerSyncConfig> configs;
    // Milliseconds, rounded up: what the HIS connection waits at most where
    // DB_TORVALEN sets no time-out.
    const std::string databaseTimeout =
        std::to_string(std::chrono::ceil<std::chrono::milliseconds>(cfg_.TorvalenDatabaseTimeout).count());
    if (cfg_.TorvalenReportEnabled) {
        configs.push_back(CustomerSyncConfig{std::string(kTypeTorvalenReport), true, std::string(kTypeTorvalenReport),
                                             cfg_.TorvalenTimeCorrection,
                                             {{"database_url", cfg_.TorvalenDatabaseURL},
                                              {"database_timeout_ms", databaseTimeout}}});
    }
    // With both HIS switches on, two separate handlers are built from the same database settings,
    // each with its own HIS database member.
    if (cfg_.TorvalenOrderEnabled) {
        configs.push_back(CustomerSyncConfig{std::string(kTypeTorvalenOrder), true, std::string(kTypeTorvalenOrder),
                                             cfg_.TorvalenTimeCorrection,
                                             {{"database_url", cfg_.TorvalenDatabaseURL},
                                              {"database_timeout_ms", databaseTimeout},
                                              {"fhir_url", cfg_.FHIRURL},
                                              {"fhir_mode", cfg_.TorvalenOrderFHIRMode},
                                              {"retry_attempts", std::to_string(cfg_.TorvalenRetryAttempts)}}});
    }
    // The 0 means no time correction. No "database_url" is given either, so GetConfig() on this
    // handler shows an empty database URL.
    if (cfg_.RaveloReportEnabled) {
        configs.push_back(CustomerSyncConfig{std::string(kTypeRaveloReport), true, std::string(kTypeRaveloReport), 0,
                                             {{"x_api_key", cfg_.RaveloReportXAPIKey},
                                              {"verify_url", cfg_.RaveloReportVerifyURL},
                                              {"retry_attempts", std::to_string(cfg_.RaveloRetryAttempts)}}});
    }
    return configs;
}

Result<std::vector<std::unique_ptr<CustomerSyncHandler>>> CustomerSyncFactory::CreateCustomerSyncs(
    const Context& ctx, PoolSource pgPool) const {
    // A source that yields a null pool at this moment still passes, because handlers ask it anew
    // when they need the pool.
    if (!pgPool) return fail("invalid pgPool type");
    std::vector<std::unique_ptr<CustomerSyncHandler>> handlers;
    for (const CustomerSyncConfig& config : getCustomerConfigs()) {
        if (!config.Enabled) continue;
        // pgPool is passed as a copy: moving it would leave the handlers after the first with an
        // empty source.
        auto handler = NewGenericCustomerSync(ctx, logger_, config, pgPool, cfg_.DatabaseSchema);
        if (!handler) return fail(wrap(fmt::format("creating sync for {}", config.Name), handler.error()));
        if (*handler) handlers.push_back(std::move(*handler));
    }
    return handlers;
}

}  // namespace tavrin::custom
