#pragma once

// One PostgreSQL connection on libpq, driven without blocking so that every
// step honours the caller's Context: connecting, and statements whose
// deadline or cancellation is enforced by cancelling the statement on the
// server, after which the connection is still usable. A server that answers
// neither the statement nor a new connection (stopped, or cut off behind a
// proxy) is not waited for: the connection is then given up as lost.
//
// Errors keep libpq's own text; those of connecting have the connection
// string's passwords masked, since libpq may quote the string. Errors that
// mean the connection is gone (a refused or lost connection, SQLSTATE class
// 08, 57P01) carry kConnectionLostTag; a statement cancelled at its deadline
// carries kTimeoutTag.
//
// A commit that the server made but whose wait for its synchronous standby
// was cancelled (the deadline passed, or the caller cancelled) is answered
// by PostgreSQL as a success with a warning: the transaction is committed on
// this server but may be missing on the standby, and so after a failover.
// Such an answer is turned into an error carrying kReplicationUnconfirmedTag
// (and kTimeoutTag or kCancelledTag), so that no caller counts it as done.

#include <libpq-fe.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.hpp"
#include "common/error.hpp"

namespace tavrin::db {

// Besides kConnectionLostTag (which the HIS MySQL layer uses too), a lost or
// refused connection to the PostgreSQL server carries this tag, so that a
// failure caused by the work tables' own database can be told apart.
inline constexpr ErrorTag kDatabaseLostTag{"database connection lost"};

// The SQLSTATEs that callers tell apart, carried by a statement's error as a
// tag of its own (the text keeps the state too, for people).
inline constexpr ErrorTag kUndefinedTableTag{"undefined table (SQLSTATE 42P01)"};
inline constexpr ErrorTag kUndefinedColumnTag{"undefined column (SQLSTATE 42703)"};

// A statement whose commit was made on the server but not confirmed by its
// synchronous standby (see above).
inline constexpr ErrorTag kReplicationUnconfirmedTag{"commit not confirmed by the synchronous standby"};

using Params = std::vector<std::optional<std::string>>;

// One statement of a pipeline.
struct Query {
    std::string sql;
    Params params;
};

// The rows of one statement, values as text (NULL as nullopt).
class QueryResult {
public:
    QueryResult() = default;
    explicit QueryResult(PGresult* result);

    int rows() const;
    int columns() const;
    bool isNull(int row, int column) const;
    std::string_view text(int row, int column) const;
    std::optional<std::string> value(int row, int column) const;
    Oid type(int column) const;
    std::string_view columnName(int column) const;
    // Rows changed by an INSERT, UPDATE or DELETE.
    long long affected() const;

private:
    std::shared_ptr<PGresult> result_;
};

class PGConnection {
public:
    // What the connection does with a notice (a warning, or the FATAL line the
    // server sends before it goes away). By default notices are dropped.
    using NoticeHandler = std::function<void(std::string_view)>;

    ~PGConnection();
    PGConnection(const PGConnection&) = delete;
    PGConnection& operator=(const PGConnection&) = delete;

    // Connects with `conninfo` (URL or key=value form). The connection
    // string's own connect_timeout applies together with the context.
    static Result<std::unique_ptr<PGConnection>> connect(const Context& ctx, const std::string& conninfo);

    // Runs one statement with $1, $2 … parameters passed as text.
    Result<QueryResult> exec(const Context& ctx, std::string_view sql, const Params& params = {});

    // Sends the statements at once and reads their answers in one round trip:
    // each statement's result or error. A statement after one that failed is
    // not run (unless an explicit transaction ended between them). The outer
    // error means the connection was lost: then no answer is known.
    Result<std::vector<Result<QueryResult>>> execPipeline(const Context& ctx, const std::vector<Query>& queries);

    // Every statement runs under at most `timeout` besides its context's own
    // deadline (zero: the context alone). So a statement whose caller set no
    // deadline still ends when the server or the network falls silent.
    void setStatementTimeout(std::chrono::milliseconds timeout) { statementTimeout_ = timeout; }

    // Whether the connection can be used for another statement.
    bool usable() const;
    void setNoticeHandler(NoticeHandler handler);

    PGconn* raw() { return conn_; }
    int socket() const;

    // Waits until the socket is readable, `extraFd` is readable, or the
    // context is done; returns false when the context ended the wait.
    // Used by code that waits for notifications.
    bool waitReadable(const Context& ctx, int extraFd, std::chrono::milliseconds cap) const;

    // The error libpq reports for this connection now, tagged as a lost
    // connection when the connection is gone.
    Error connectionError(std::string_view fallback) const;

private:
    // The context of a statement under way, and whether it was cancelled.
    struct Wait {
        const Context& ctx;
        std::chrono::steady_clock::time_point until;
        const ErrorTag* cancelledBy = nullptr;
    };

    explicit PGConnection(PGconn* conn);
    static void onNotice(void* self, const PGresult* notice);
    bool send(std::string_view sql, const Params& params);
    std::optional<Error> flush();
    std::optional<Error> awaitResult(Wait& wait);
    // Asks the server to cancel the statement under way, unless the server
    // does not answer at all by `until`; returns whether it was asked.
    bool cancelStatement(std::chrono::steady_clock::time_point until);
    // `pipelined`: one statement of a pipeline, whose commit may come at the
    // pipeline's end rather than with it (execPipeline places the warning).
    Result<QueryResult> takeResults(Wait& wait, bool pipelined);
    Error statementError(PGresult* r, const ErrorTag* cancelledBy);
    static Error unreplicated(const ErrorTag* cancelledBy);
    // Marks the connection broken and describes why, tagged as a lost connection.
    Error lost(std::string_view fallback);
    // Why connecting with `conninfo` failed, its passwords masked.
    Error connectError(std::string_view fallback, const std::string& conninfo) const;

    PGconn* conn_;
    NoticeHandler notices_;
    // A commit of the statement or pipeline being read had its wait for the
    // synchronous standby cancelled.
    bool replicationCancelled_ = false;
    std::chrono::milliseconds statementTimeout_{0};
    bool broken_ = false;
};

}  // namespace tavrin::db
