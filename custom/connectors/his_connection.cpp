#include "custom/connectors/his_connection.hpp"

#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/mysql/dsn.hpp"
#include "custom/log_lines.hpp"

namespace tavrin::custom {

namespace {

// The time-outs the address leaves unset become `fallback`, so that a HIS
// database that falls silent (at connecting, or in the middle of a statement)
// fails the call instead of holding the sync loop for ever. The address's own
// "timeout", "readTimeout" and "writeTimeout" win.
void applyDefaultTimeouts(mysql::DSN& dsn, std::chrono::milliseconds fallback) {
    if (!dsn.connectTimeout) dsn.connectTimeout = fallback;
    if (!dsn.readTimeout) dsn.readTimeout = fallback;
    if (!dsn.writeTimeout) dsn.writeTimeout = fallback;
}

}  // namespace

Result<std::unique_ptr<mysql::Database>> openHISDatabase(const Context& ctx, const HISDatabaseSettings& settings,
                                                         const log::Logger& logger) {
    if (settings.databaseURL.empty()) return fail("database_url not found in config for Torvalen sync");

    // The address's error texts never repeat its password, so they may be
    // passed on as they are.
    auto dsn = mysql::parseDSN(settings.databaseURL);
    if (!dsn) return fail(wrap("opening Torvalen MySQL connection", dsn.error()));
    applyDefaultTimeouts(*dsn, settings.timeout > std::chrono::milliseconds::zero()
                                   ? settings.timeout
                                   : std::chrono::milliseconds(kDefaultHISDatabaseTimeout));
    if (!dsn->ignoredParameters.empty()) {
        logger.debug(logline::kHISParametersIgnored, "parameters",
                     fmt::format("{}", fmt::join(dsn->ignoredParameters, ", ")));
    }

    auto db = std::make_unique<mysql::Database>(std::move(*dsn), logger);
    if (auto pinged = db->ping(ctx); !pinged) {
        db->close();
        return fail(wrap("torvalen mysql ping failed", pinged.error()));
    }
    return db;
}

}  // namespace tavrin::custom
