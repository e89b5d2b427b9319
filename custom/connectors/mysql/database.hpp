#pragma once

// One connection to the HIS MySQL database, on MariaDB Connector/C. Every
// statement is prepared with "?" placeholders and stands alone (each write is
// committed on its own); a prepared statement is kept for reuse on its
// connection. A connection that was idle for a second or more is checked
// before its next statement and opened again when it was lost, so after the
// HIS database comes back the next statements work; while it is down they fail
// with the client's error. A lost connection fails the statement under way
// and is opened again for the next one.

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/context.hpp"
#include "common/error.hpp"
#include "custom/connectors/mysql/dsn.hpp"

struct st_mysql;
struct st_mysql_stmt;

namespace tavrin::custom::mysql {

// A parameter or a column value: NULL, text, a floating-point or an integer number.
using Value = std::variant<std::monostate, std::string, double, std::int64_t>;
using Params = std::vector<Value>;

struct Row {
    std::vector<Value> values;

    bool isNull(std::size_t column) const;
    // The value as text (numbers in their shortest form); nullopt for NULL.
    std::optional<std::string> text(std::size_t column) const;
    // The value as a number (text is read as a decimal number); nullopt for NULL.
    std::optional<double> number(std::size_t column) const;
};

class Database {
public:
    explicit Database(Dsn dsn);
    ~Database();
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    // Connects when needed and checks that the server answers.
    Result<void> ping(const Context& ctx);
    // The first row of a query, or nullopt when it returns none.
    Result<std::optional<Row>> queryRow(const Context& ctx, std::string_view sql, const Params& params = {});
    // Runs a write; returns the number of rows it changed.
    Result<std::uint64_t> exec(const Context& ctx, std::string_view sql, const Params& params = {});
    void close();

    // Which connection statements run on: it changes each time a connection
    // is opened, so that what belongs to one connection (a named lock) can
    // tell that it is gone.
    std::uint64_t session() const;

private:
    Result<void> ensureConnected();
    void dropConnection();
    // The prepared statement of `sql` on the current connection.
    Result<st_mysql_stmt*> prepared(std::string_view sql);
    Result<std::optional<Row>> run(const Context& ctx, std::string_view sql, const Params& params, bool wantRow,
                                   std::uint64_t* affected);
    Error connectionError() const;

    const Dsn dsn_;
    mutable std::mutex mu_;
    st_mysql* conn_ = nullptr;
    std::uint64_t session_ = 0;
    std::chrono::steady_clock::time_point lastUsed_;
    std::map<std::string, st_mysql_stmt*, std::less<>> statements_;
};

}  // namespace tavrin::custom::mysql
