#include "common/db/pg_connection.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "common/db/conninfo_hosts.hpp"
#include "common/db/conninfo_secrets.hpp"
#include "common/text/unicode.hpp"

namespace tavrin::db {

namespace {

using Clock = std::chrono::steady_clock;

// Cancellation is noticed at least this often while a wait goes on.
constexpr auto kSlice = std::chrono::milliseconds(50);
// How long a cancelled statement may take to come back before the connection
// is given up as broken.
constexpr auto kCancelGrace = std::chrono::seconds(5);

std::string trimmed(const char* text) {
    return std::string(text::trimSpace(text != nullptr ? std::string_view(text) : std::string_view()));
}

bool isConnectionState(std::string_view sqlState) { return sqlState.starts_with("08") || sqlState == "57P01"; }

// Waits for `events` on `fd` until `until`, in slices so that a cancelled
// context is noticed. Returns true when the socket is ready.
bool waitSocket(const Context& ctx, int fd, short events, Clock::time_point until) {
    while (true) {
        if (ctx.cancelled()) return false;
        const auto now = Clock::now();
        if (now >= until) return false;
        const auto slice = std::min<Clock::duration>(until - now, kSlice);
        pollfd p{fd, events, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(slice).count()));
        if (ready > 0) return true;
        if (ready < 0 && errno != EINTR) return true;  // let libpq report the problem
    }
}

Clock::time_point deadlineOf(const Context& ctx) { return ctx.deadline().value_or(Clock::time_point::max()); }

// Whether the server at the other end of `fd` answers a new connection by
// `until`. PQcancel waits without limit for a server that accepts
// connections but never answers (a stopped server, a proxy whose far side is
// gone), so it is only called once this check has had an answer. The check
// sends an SSL request, which a PostgreSQL server answers with one byte at
// once and forgets when the client leaves.
bool serverAnswers(int fd, Clock::time_point until) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return false;
    const int probe = ::socket(address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (probe < 0) return false;
    const auto answered = [&] {
        if (::connect(probe, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
            if (errno != EINPROGRESS || !waitSocket(Context(), probe, POLLOUT, until)) return false;
            int error = 0;
            socklen_t size = sizeof error;
            if (::getsockopt(probe, SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0) return false;
        }
        // Length 8, then the SSL request code 80877103.
        static constexpr unsigned char kSSLRequest[] = {0, 0, 0, 8, 0x04, 0xD2, 0x16, 0x2F};
        if (::send(probe, kSSLRequest, sizeof kSSLRequest, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof kSSLRequest)) {
            return false;
        }
        if (!waitSocket(Context(), probe, POLLIN, until)) return false;
        char reply = 0;
        return ::recv(probe, &reply, 1, 0) == 1;
    }();
    ::close(probe);
    return answered;
}

// The connect_timeout of a connection string, in seconds, when it sets one.
std::optional<std::chrono::seconds> connectTimeout(const std::string& conninfo) {
    char* err = nullptr;
    PQconninfoOption* options = PQconninfoParse(conninfo.c_str(), &err);
    if (err != nullptr) PQfreemem(err);
    if (options == nullptr) return std::nullopt;
    std::optional<std::chrono::seconds> timeout;
    for (PQconninfoOption* o = options; o->keyword != nullptr; ++o) {
        if (std::string_view(o->keyword) == "connect_timeout" && o->val != nullptr) {
            const int seconds = std::atoi(o->val);
            // libpq itself never waits less than two seconds.
            if (seconds > 0) timeout = std::chrono::seconds(std::max(seconds, 2));
        }
    }
    PQconninfoFree(options);
    return timeout;
}

}  // namespace

QueryResult::QueryResult(PGresult* result) : result_(result, PQclear) {}

int QueryResult::rows() const { return result_ ? PQntuples(result_.get()) : 0; }
int QueryResult::columns() const { return result_ ? PQnfields(result_.get()) : 0; }
bool QueryResult::isNull(int row, int column) const { return PQgetisnull(result_.get(), row, column) == 1; }

std::string_view QueryResult::text(int row, int column) const {
    return std::string_view(PQgetvalue(result_.get(), row, column),
                            static_cast<std::size_t>(PQgetlength(result_.get(), row, column)));
}

std::optional<std::string> QueryResult::value(int row, int column) const {
    if (isNull(row, column)) return std::nullopt;
    return std::string(text(row, column));
}

Oid QueryResult::type(int column) const { return PQftype(result_.get(), column); }
std::string_view QueryResult::columnName(int column) const { return PQfname(result_.get(), column); }

long long QueryResult::affected() const {
    if (!result_) return 0;
    const char* n = PQcmdTuples(result_.get());
    return (n != nullptr && *n != '\0') ? std::atoll(n) : 0;
}

PGConnection::PGConnection(PGconn* conn) : conn_(conn) { PQsetNoticeReceiver(conn_, &PGConnection::onNotice, this); }

PGConnection::~PGConnection() {
    if (conn_ != nullptr) PQfinish(conn_);
}

void PGConnection::onNotice(void* self, const PGresult* notice) {
    auto* connection = static_cast<PGConnection*>(self);
    // The server's own function name is never translated, unlike the text.
    const char* function = PQresultErrorField(notice, PG_DIAG_SOURCE_FUNCTION);
    if (function != nullptr && std::string_view(function) == "SyncRepWaitForLSN")
        connection->replicationCancelled_ = true;
    if (connection->notices_) connection->notices_(text::trimSpace(PQresultErrorMessage(notice)));
}

void PGConnection::setNoticeHandler(NoticeHandler handler) { notices_ = std::move(handler); }

int PGConnection::socket() const { return PQsocket(conn_); }

bool PGConnection::usable() const { return !broken_ && PQstatus(conn_) == CONNECTION_OK; }

Error PGConnection::connectionError(std::string_view fallback) const {
    std::string text = trimmed(PQerrorMessage(conn_));
    if (text.empty()) text = std::string(fallback);
    Error err(std::move(text));
    if (PQstatus(conn_) == CONNECTION_BAD) err.tag(kConnectionLostTag).tag(kDatabaseLostTag);
    return err;
}

// libpq's own words about a connection that could not be made, which may
// quote parts of the connection string, with its passwords masked.
Error PGConnection::connectError(std::string_view fallback, const std::string& conninfo) const {
    std::string text = trimmed(PQerrorMessage(conn_));
    if (text.empty()) text = std::string(fallback);
    Error err(maskConninfoSecrets(text, conninfo));
    if (PQstatus(conn_) == CONNECTION_BAD) err.tag(kConnectionLostTag).tag(kDatabaseLostTag);
    return err;
}

Result<std::unique_ptr<PGConnection>> PGConnection::connect(const Context& ctx, const std::string& conninfo) {
    const auto deadline = deadlineOf(ctx);
    const auto hostTimeout = connectTimeout(conninfo);
    // With several hosts, each one gets the connect_timeout of its own.
    std::optional<ConninfoHosts> hosts = hostTimeout ? ConninfoHosts::of(conninfo) : std::nullopt;
    auto until = hostTimeout ? std::min(deadline, Clock::now() + *hostTimeout) : deadline;

    PGconn* raw = PQconnectStart(conninfo.c_str());
    if (raw == nullptr) return fail("cannot allocate a database connection");
    // Notices are set up before any byte is exchanged, so none reaches stderr.
    std::unique_ptr<PGConnection> connection(new PGConnection(raw));
    if (PQstatus(raw) == CONNECTION_BAD) return fail(connection->connectError("invalid connection string", conninfo));

    const auto hostOf = [](PGconn* c) {
        const char* host = PQhost(c);
        const char* port = PQport(c);
        return std::pair<std::string, std::string>(host != nullptr ? host : "", port != nullptr ? port : "");
    };
    std::pair<std::string, std::string> trying = hostOf(raw);
    PostgresPollingStatusType state = PGRES_POLLING_WRITING;
    while (true) {
        if (state == PGRES_POLLING_OK) break;
        if (state == PGRES_POLLING_FAILED) return fail(connection->connectError("connection failed", conninfo));
        if (hosts) {
            if (auto now = hostOf(raw); now != trying) {
                trying = std::move(now);
                until = std::min(deadline, Clock::now() + *hostTimeout);
            }
        }
        const short events = state == PGRES_POLLING_READING ? POLLIN : POLLOUT;
        if (!waitSocket(ctx, PQsocket(raw), events, until)) {
            // A host that does not answer in its time: the hosts after it, afresh.
            if (!ctx.cancelled() && hosts && Clock::now() < deadline && hosts->skipPast(trying.first, trying.second)) {
                raw = hosts->start();
                if (raw == nullptr) return fail("cannot allocate a database connection");
                connection.reset(new PGConnection(raw));
                trying = hostOf(raw);
                until = std::min(deadline, Clock::now() + *hostTimeout);
                state = PGRES_POLLING_WRITING;
                continue;
            }
            Error err =
                ctx.cancelled() ? ctx.stopReason() : Error("connection to server failed: timeout expired", kTimeoutTag);
            return fail(std::move(err.tag(kConnectionLostTag).tag(kDatabaseLostTag)));
        }
        state = PQconnectPoll(raw);
    }
    return connection;
}

bool PGConnection::send(std::string_view sql, const Params& params) {
    std::vector<const char*> values;
    values.reserve(params.size());
    for (const auto& p : params) values.push_back(p ? p->c_str() : nullptr);
    const std::string statement(sql);
    return PQsendQueryParams(conn_, statement.c_str(), static_cast<int>(values.size()), nullptr, values.data(), nullptr,
                             nullptr, 0) != 0;
}

Error PGConnection::lost(std::string_view fallback) {
    broken_ = true;
    Error err = connectionError(fallback);
    err.tag(kConnectionLostTag).tag(kDatabaseLostTag);
    return err;
}

std::optional<Error> PGConnection::flush() {
    while (true) {
        const int flushed = PQflush(conn_);
        if (flushed == 0) return std::nullopt;
        if (flushed < 0 || !waitSocket(Context(), socket(), POLLOUT, Clock::now() + kCancelGrace)) {
            return lost("cannot send the statement");
        }
    }
}

// Waits until the next result can be taken without blocking. When the
// context ends first, the statement is cancelled on the server: it ends with
// SQLSTATE 57014 and the connection stays usable.
std::optional<Error> PGConnection::awaitResult(Wait& wait) {
    while (true) {
        if (PQconsumeInput(conn_) == 0) return lost("server closed the connection unexpectedly");
        if (PQisBusy(conn_) == 0) return std::nullopt;
        if (wait.cancelledBy == nullptr && wait.ctx.stopRequested()) {
            wait.cancelledBy = wait.ctx.cancelled() ? &kCancelledTag : &kTimeoutTag;
            wait.until = Clock::now() + kCancelGrace;
            // A server that does not even answer a new connection will not
            // answer this one either: give the connection up at once.
            if (!cancelStatement(wait.until)) return lost("the server did not answer a cancelled statement");
        }
        const Context waiting = wait.cancelledBy != nullptr ? Context() : wait.ctx;
        if (!waitSocket(waiting, socket(), POLLIN, wait.until) && wait.cancelledBy != nullptr &&
            Clock::now() >= wait.until) {
            return lost("the server did not answer a cancelled statement");
        }
    }
}

bool PGConnection::cancelStatement(Clock::time_point until) {
    if (!serverAnswers(socket(), until)) return false;
    if (PGcancel* cancel = PQgetCancel(conn_)) {
        char buffer[256];
        PQcancel(cancel, buffer, sizeof buffer);
        PQfreeCancel(cancel);
    }
    return true;
}

Error PGConnection::statementError(PGresult* r, const ErrorTag* cancelledBy) {
    const char* severity = PQresultErrorField(r, PG_DIAG_SEVERITY);
    const char* primary = PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY);
    const char* state = PQresultErrorField(r, PG_DIAG_SQLSTATE);
    std::string text = primary != nullptr ? std::string(severity ? severity : "ERROR") + ": " + primary +
                                                (state ? std::string(" (SQLSTATE ") + state + ")" : std::string())
                                          : trimmed(PQresultErrorMessage(r));
    Error err(std::move(text));
    if (state == nullptr) return err;
    const std::string_view code(state);
    if (isConnectionState(code)) err.tag(kConnectionLostTag).tag(kDatabaseLostTag);
    if (cancelledBy != nullptr && code == "57014") err.tag(*cancelledBy);
    if (code == "42P01") err.tag(kUndefinedTableTag);
    if (code == "42703") err.tag(kUndefinedColumnTag);
    return err;
}

// Takes the results of one statement, up to the null that ends them.
Result<QueryResult> PGConnection::takeResults(Wait& wait, bool pipelined) {
    std::optional<QueryResult> result;
    std::optional<Error> failure;
    if (!pipelined) replicationCancelled_ = false;
    while (true) {
        if (auto gone = awaitResult(wait)) return fail(std::move(*gone));
        PGresult* r = PQgetResult(conn_);
        if (r == nullptr) break;
        const ExecStatusType status = PQresultStatus(r);
        if (status == PGRES_PIPELINE_ABORTED) {
            if (!failure) failure = Error("not run: an earlier statement of the pipeline failed");
            PQclear(r);
        } else if (status == PGRES_FATAL_ERROR || status == PGRES_BAD_RESPONSE || status == PGRES_NONFATAL_ERROR) {
            if (!failure) failure = statementError(r, wait.cancelledBy);
            PQclear(r);
        } else {
            result.emplace(r);
        }
    }
    if (PQstatus(conn_) == CONNECTION_BAD) {
        broken_ = true;
        if (!failure) failure = connectionError("server closed the connection unexpectedly");
        failure->tag(kConnectionLostTag).tag(kDatabaseLostTag);
    }
    // In a pipeline, the warning is placed once the whole answer is in (see
    // execPipeline).
    if (!failure && !pipelined && replicationCancelled_) failure = unreplicated(wait.cancelledBy);
    if (failure) return fail(std::move(*failure));
    if (!result) return QueryResult();
    return std::move(*result);
}

// A success whose wait for the synchronous standby was cancelled.
Error PGConnection::unreplicated(const ErrorTag* cancelledBy) {
    Error err(
        "canceling wait for synchronous replication: committed on this server, not confirmed by its "
        "synchronous standby",
        kReplicationUnconfirmedTag);
    err.tag(cancelledBy != nullptr ? *cancelledBy : kTimeoutTag);
    return err;
}

Result<QueryResult> PGConnection::exec(const Context& ctx, std::string_view sql, const Params& params) {
    if (!usable()) return fail(connectionError("no connection to the server"));
    if (ctx.stopRequested()) return fail(ctx.stopReason());
    if (!send(sql, params)) {
        broken_ = PQstatus(conn_) == CONNECTION_BAD;
        return fail(connectionError("cannot send the statement"));
    }
    // Send everything, then read until the whole answer is in.
    if (auto gone = flush()) return fail(std::move(*gone));
    const Context limited = statementTimeout_.count() > 0 ? ctx.withTimeout(statementTimeout_) : ctx;
    Wait wait{limited, deadlineOf(limited)};
    return takeResults(wait, false);
}

Result<std::vector<Result<QueryResult>>> PGConnection::execPipeline(const Context& ctx,
                                                                    const std::vector<Query>& queries) {
    if (!usable()) return fail(connectionError("no connection to the server"));
    if (ctx.stopRequested()) return fail(ctx.stopReason());
    if (PQenterPipelineMode(conn_) == 0) return fail(connectionError("cannot start a pipeline"));
    for (const Query& query : queries) {
        if (!send(query.sql, query.params)) return fail(lost("cannot send the statement"));
    }
    if (PQpipelineSync(conn_) == 0) return fail(lost("cannot send the statement"));
    if (auto gone = flush()) return fail(std::move(*gone));

    const Context limited = statementTimeout_.count() > 0 ? ctx.withTimeout(statementTimeout_) : ctx;
    Wait wait{limited, deadlineOf(limited)};
    std::vector<Result<QueryResult>> results;
    results.reserve(queries.size());
    replicationCancelled_ = false;
    for (std::size_t i = 0; i < queries.size(); ++i) {
        auto taken = takeResults(wait, true);
        // A connection lost half-way leaves no answer to the rest.
        if (!taken && broken_) return fail(taken.error());
        results.push_back(std::move(taken));
    }
    // The synchronisation point ends the pipeline.
    if (auto gone = awaitResult(wait)) return fail(std::move(*gone));
    PGresult* sync = PQgetResult(conn_);
    const bool synced = sync != nullptr && PQresultStatus(sync) == PGRES_PIPELINE_SYNC;
    if (sync != nullptr) PQclear(sync);
    if (!synced || PQexitPipelineMode(conn_) == 0) return fail(lost("the pipeline did not end as sent"));
    // A commit whose wait for the standby was cancelled. libpq takes a notice
    // as soon as it arrives, also ahead of answers still to be taken, so
    // when it came is no guide: it was the pipeline's COMMIT, when it has
    // one, and otherwise the commit of the whole pipeline at its end (a
    // pipeline outside BEGIN is one transaction).
    if (replicationCancelled_) {
        const auto commit =
            std::find_if(queries.begin(), queries.end(), [](const Query& q) { return q.sql == "COMMIT"; });
        const std::size_t from = commit == queries.end() ? 0 : static_cast<std::size_t>(commit - queries.begin());
        const std::size_t to = commit == queries.end() ? results.size() : from + 1;
        for (std::size_t i = from; i < to && i < results.size(); ++i) {
            if (results[i]) results[i] = fail(unreplicated(wait.cancelledBy));
        }
    }
    return results;
}

bool PGConnection::waitReadable(const Context& ctx, int extraFd, std::chrono::milliseconds cap) const {
    auto until = std::min(deadlineOf(ctx), Clock::now() + cap);
    while (true) {
        if (ctx.cancelled()) return false;
        const auto now = Clock::now();
        if (now >= until) return true;
        pollfd fds[2] = {{socket(), POLLIN, 0}, {extraFd, POLLIN, 0}};
        const int n = extraFd >= 0 ? 2 : 1;
        const auto slice = std::min<Clock::duration>(until - now, std::chrono::seconds(1));
        const int ready = ::poll(fds, n, static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(slice).count()));
        if (ready != 0) return true;
    }
}

}  // namespace tavrin::db
