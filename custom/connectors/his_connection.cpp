// The HIS database connection of the "torvalen_order" and "torvalen_report"
// handlers: opened and checked when the handler is created, so a service that
// cannot reach the HIS does not start; closed at shutdown.

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "custom/connectors/mysql/dsn.hpp"
#include "custom/sync/generic_sync.hpp"

namespace tavrin::custom {

Result<void> GenericCustomerSync::initTorvalen(const Context& ctx) {
    const std::string* url = setting("database_url");
    if (url == nullptr || url->empty()) return fail("database_url not found in config for Torvalen sync");

    // The address's error texts never repeat its password, so they may be
    // passed on as they are.
    auto dsn = mysql::parseDsn(*url);
    if (!dsn) return fail(wrap("opening Torvalen MySQL connection", dsn.error()));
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
