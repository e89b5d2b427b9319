#pragma once

// The program's one connection to the middleware database.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "admin/admin_config.hpp"
#include "common/db/pg_connection.hpp"

namespace tavrin::admin {

// Each statement (a wait for a row lock included) ends after this.
inline constexpr std::chrono::seconds kStatementTimeout{30};

class AdminDatabase {
public:
    // Connects and checks that the schema has the row journal and the
    // requeue history. Errors of
    // connecting have the connection string's passwords masked.
    static Result<AdminDatabase> open(const AdminConfig& cfg);

    const std::string& schema() const { return schema_; }
    Result<db::QueryResult> exec(std::string_view sql, const db::Params& params = {});

private:
    AdminDatabase(std::unique_ptr<db::PGConnection> conn, std::string schema)
        : conn_(std::move(conn)), schema_(std::move(schema)) {}

    std::unique_ptr<db::PGConnection> conn_;
    std::string schema_;
};

}  // namespace tavrin::admin
