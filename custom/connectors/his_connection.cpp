// The HIS database connection of the "torvalen_order" and "torvalen_report"
// handlers: opened and checked when the handler is created, so a service that
// cannot reach the HIS does not start; closed at shutdown.

#include <charconv>
#include <chrono>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "custom/config.hpp"
#include "custom/connectors/mysql/dsn.hpp"
#include "custom/sync/generic_sync.hpp"

namespace tavrin::custom {

namespace {

// The time-outs the address leaves unset become `fallback`, so that a HIS
// database that falls silent (at connecting, or in the middle of a statement)
// fails the call instead of holding the sync loop for ever. The address's own
// "timeout", "readTimeout" and "writeTimeout" win.
void applyDefaultTimeouts(mysql::Dsn& dsn, std::chrono::milliseconds fallback) {
    if (!dsn.connectTimeout) dsn.connectTimeout = fallback;
    if (!dsn.readTimeout) dsn.readTimeout = fallback;
    if (!dsn.writeTimeout) dsn.writeTimeout = fallback;
}

// The "database_timeout_ms" setting (whole milliseconds), or the default.
std::chrono::milliseconds databaseTimeout(const std::string* setting) {
    long long ms = 0;
    if (setting != nullptr) {
        const auto [end, ec] = std::from_chars(setting->data(), setting->data() + setting->size(), ms);
        if (ec == std::errc() && end == setting->data() + setting->size() && ms > 0) {
            return std::chrono::milliseconds(ms);
        }
    }
    return kDefaultDatabaseTimeout;
}

}  // namespace

Result<void> GenericCustomerSync::initTorvalen(const Context& ctx) {
    const std::string* url = setting("database_url");
    if (url == nullptr || url->empty()) return fail("database_url not found in config for Torvalen sync");

    // The address's error texts never repeat its password, so they may be
    // passed on as they are.
    auto dsn = mysql::parseDsn(*url);
    if (!dsn) return fail(wrap("opening Torvalen MySQL connection", dsn.error()));
    applyDefaultTimeouts(*dsn, databaseTimeout(setting("database_timeout_ms")));
    if (!dsn->ignoredParameters.empty()) {
        logger_.debug("⚙️ DB_TORVALEN parameters accepted without effect", "parameters",
                      fmt::format("{}", fmt::join(dsn->ignoredParameters, ", ")));
    }

    auto db = std::make_unique<mysql::Database>(std::move(*dsn));
    if (auto pinged = db->ping(ctx); !pinged) {
        db->close();
        return fail(wrap("torvalen mysql ping failed", pinged.error()));
    }
    torvalenDB_ = std::move(db);
    return {};
}

void GenericCustomerSync::closeTorvalen() {
    if (torvalenDB_) torvalenDB_->close();
    torvalenDB_.reset();
}

}  // namespace tavrin::custom
