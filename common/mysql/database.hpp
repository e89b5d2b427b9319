#pragma once

// One connection to a MySQL database (the sync service's HIS database), on
// MariaDB Connector/C. Every statement is prepared with "?" placeholders and
// stands alone (each write is committed on its own); a prepared statement is
// kept for reuse on its connection.
//
// A connection the server closed while it sat idle (a restart, an idle
// time-out) must not cost a statement. Before each statement the socket is
// looked at without a round trip: an idle client connection has nothing to
// read, so data, end of file or an error there means the server closed it or
// is about to, and a new connection is opened before anything is sent. (Over
// TLS the data may be a record the server sent after the handshake; then a
// ping reads it and says whether the connection still answers.)
//
// A statement whose connection is lost anyway is repeated once, on a fresh
// connection, when it cannot have had any effect: it failed while being
// prepared or sent (nothing reached the server), or it only reads (a SELECT;
// a named lock it took died with its connection). A write lost after it was
// sent may have been committed: it is never repeated, its error is returned.
// While the server is down statements fail with the client's error
// ("Error 2002 (HY000): Can't connect to server …"), tagged kServerUnreachableTag.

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
#include "common/log/logger.hpp"
#include "common/mysql/dsn.hpp"

struct st_mysql;
struct st_mysql_stmt;

namespace tavrin::mysql {

// The statement failed because the HIS database could not be reached, and had
// no effect: no connection could be opened (refused, unreachable, the server
// stopping), or the connection was lost before the statement could have had
// any effect and no fresh one could be opened for its repeat. Such errors
// also carry kConnectionLostTag.
inline constexpr ErrorTag kServerUnreachableTag{"HIS database unreachable"};
// A pinned statement (see queryRowOn) was not sent: its connection is gone.
// Such errors also carry kConnectionLostTag.
inline constexpr ErrorTag kPinnedConnectionGoneTag{"pinned connection gone"};

// Every error the server or the client library reports carries its MySQL
// error number (mysql_errno, mysql_stmt_errno) under this tag: "Error 1146
// (42S02): …" has 1146. errorCode reads it back through any wrapping.
inline constexpr ErrorTag kMySQLErrorTag{"MySQL error"};
std::optional<unsigned> errorCode(const Error& err);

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
    // `logger` says when a statement is repeated or a closed connection replaced.
    explicit Database(DSN dsn, log::Logger logger = {});
    ~Database();
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    // Connects when needed and checks that the server answers.
    Result<void> ping(const Context& ctx);
    // The first row of a query, or nullopt when it returns none. `session`,
    // when given, is set to the connection the query ran on (see session()).
    Result<std::optional<Row>> queryRow(const Context& ctx, std::string_view sql, const Params& params = {},
                                        std::uint64_t* session = nullptr);
    // Runs a write; returns the number of rows it changed.
    Result<std::uint64_t> exec(const Context& ctx, std::string_view sql, const Params& params = {});

    // queryRow and exec pinned to the connection `session` (what belongs to
    // a connection, a named lock, must not silently move to another): when
    // that connection is no longer the one open, or the server closed it,
    // nothing is sent and the call fails with kPinnedConnectionGoneTag. A pinned
    // statement is never repeated.
    Result<std::optional<Row>> queryRowOn(const Context& ctx, std::uint64_t session, std::string_view sql,
                                          const Params& params = {});
    Result<std::uint64_t> execOn(const Context& ctx, std::uint64_t session, std::string_view sql,
                                 const Params& params = {});
    void close();

    // Which connection statements run on: it changes each time a connection
    // is opened, and is 0 while none is open, so that what belongs to one
    // connection (a named lock) can tell that it is gone.
    std::uint64_t session() const;

    // How many statements were repeated on a fresh connection so far.
    std::uint64_t repeated() const;

private:
    // How far a statement got before it failed.
    enum class Stage { Connecting, Preparing, Sending, Sent };
    struct Attempt {
        Result<std::optional<Row>> outcome;
        Stage stage = Stage::Connecting;
    };

    // The connection, checked without a round trip, or a new one.
    Result<void> ensureConnected();
    Result<void> connect();
    // SET NAMES with the address's collation, when it names one.
    Result<void> setCollation();
    // Whether the open connection still looks usable (see the top).
    bool stillOpen();
    void dropConnection();
    // The prepared statement of `sql` on the current connection.
    Result<st_mysql_stmt*> prepared(std::string_view sql);
    // What a call asks of run(): a row or the number of rows changed, and
    // the connection it must run on or that it ran on.
    struct Call {
        bool wantRow = false;
        std::uint64_t* affected = nullptr;
        std::optional<std::uint64_t> pinned;
        std::uint64_t* ranOn = nullptr;
    };
    Result<std::optional<Row>> run(const Context& ctx, std::string_view sql, const Params& params, const Call& call);
    // One go at a statement: on the connection of the moment, or a new one
    // when it was closed, unless `reconnect` is false.
    Attempt attempt(std::string_view sql, const Params& params, const Call& call, bool reconnect);
    // The connection an attempt runs on: the current one or a new one when
    // it was closed, or, when `reconnect` is false, the current one only.
    Result<void> readyConnection(bool reconnect);
    // Whether a failed attempt may be made again on a fresh connection.
    static bool repeatable(const Attempt& failed, std::string_view sql);
    // The error of a statement that failed; a lost connection is dropped.
    Error statementFailure(st_mysql_stmt* stmt);
    Error connectionError() const;
    std::uint64_t currentSession() const { return conn_ != nullptr ? session_ : 0; }

    const DSN dsn_;
    const log::Logger logger_;
    mutable std::mutex mu_;
    st_mysql* conn_ = nullptr;
    std::uint64_t session_ = 0;
    std::uint64_t repeated_ = 0;
    std::map<std::string, st_mysql_stmt*, std::less<>> statements_;
};

}  // namespace tavrin::mysql
