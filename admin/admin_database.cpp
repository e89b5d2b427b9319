/*
 * Opens the connection and hands it out only after both tables were found in the configured
 * schema; later statements go through exec on that same connection.
 */
#include "admin/admin_database.hpp"

#include "admin/sql_text.hpp"

namespace tavrin::admin {

Result<AdminDatabase> AdminDatabase::open(const AdminConfig& cfg) {
    // This deadline covers connecting. exec passes a plain Context, so later statements rely on
    // the timeout set on the connection below.
    const Context ctx = Context{}.withTimeout(kStatementTimeout);
    auto conn = db::PGConnection::connect(ctx, cfg.databaseURL);
    if (!conn) return fail(wrap("connecting to the database", conn.error()));
    (*conn)->setStatementTimeout(kStatementTimeout);
    AdminDatabase database(std::move(*conn), cfg.databaseSchema);
    // The row journal and the requeue history, both made by db/middleware.sql.
    for (const char* table : {"row_journal", "row_requeue"}) {
        const std::string name = qualified(cfg.databaseSchema, table);
        auto found = database.exec("SELECT to_regclass($1) IS NOT NULL", {name});
        if (!found) return fail(found.error());
        // to_regclass gives NULL for an unknown name instead of an error, so a missing table
        // arrives here as "f".
        if (found->text(0, 0) != "t") {
            return fail("table " + name + " is missing: apply db/middleware.sql to the database");
        }
    }
    return database;
}

Result<db::QueryResult> AdminDatabase::exec(std::string_view sql, const db::Params& params) {
    return conn_->exec(Context{}, sql, params);
}

}  // namespace tavrin::admin
