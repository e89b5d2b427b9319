#include "common/mysql/database.hpp"

#include <mysql.h>
#include <poll.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "common/text/unicode.hpp"
#include "custom/log_lines.hpp"

namespace tavrin::mysql {

namespace {

// Errors after which the connection is gone: can't connect (2002, 2003),
// server gone away (2006), lost connection (2013, 2055), the TLS session
// broken (2026), and the server's own word that it is stopping (1053) or
// killed the connection (1927).
bool isConnectionLost(unsigned code) {
    switch (code) {
        case 2002:
        case 2003:
        case 2006:
        case 2013:
        case 2026:
        case 2055:
        case 1053:
        case 1927: return true;
        default: return false;
    }
}

bool isConnectionLost(const Error& err) { return isConnectionLost(errorCode(err).value_or(0)); }

// 2006 from sending a command: the client could not write it, so nothing of
// it reached the server (a partial packet is discarded there).
constexpr unsigned kServerGoneAtSend = 2006;

Error makeError(unsigned code, const char* state, const char* message) {
    Error err(fmt::format("Error {} ({}): {}", code, state != nullptr ? state : "HY000",
                          message != nullptr ? message : "unknown error"),
              kMySQLErrorTag, code);
    if (isConnectionLost(code)) err.tag(kConnectionLostTag);
    return err;
}

Error statementError(MYSQL_STMT* stmt) {
    return makeError(mysql_stmt_errno(stmt), mysql_stmt_sqlstate(stmt), mysql_stmt_error(stmt));
}

bool isIdentifier(std::string_view s) {
    if (s.empty()) return false;
    for (const char c : s) {
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
    }
    return true;
}

// Whether `sql` only reads: a SELECT. Repeating one on another connection
// changes nothing (a named lock it takes belongs to the connection it ran on).
bool readsOnly(std::string_view sql) {
    const auto start = sql.find_first_not_of(" \t\r\n(");
    if (start == std::string_view::npos || sql.size() - start < 6) return false;
    return text::toLowerASCII(sql.substr(start, 6)) == "select";
}

Error pinnedConnectionGone() {
    Error err("the connection the statement belongs to is gone", kConnectionLostTag);
    return std::move(err.tag(kPinnedConnectionGoneTag));
}

// A time-out as the client takes it: whole seconds, at least 1 and at most
// what it can count.
unsigned wholeSeconds(std::chrono::milliseconds ms) {
    const auto s = std::chrono::ceil<std::chrono::seconds>(ms).count();
    return static_cast<unsigned>(std::clamp<long long>(s, 1, kLongestTimeout.count()));
}

// A failure while reading a result. Unless the connection is gone, what is
// left of the result is dropped, so the connection has nothing left to read.
Error resultError(MYSQL_STMT* stmt) {
    Error err = statementError(stmt);
    if (!is(err, kConnectionLostTag)) mysql_stmt_free_result(stmt);
    return err;
}

// Where the columns of a fetched row land: one buffer of each kind per
// column, the kind chosen by the column's type.
struct RowBuffers {
    explicit RowBuffers(unsigned columns)
        : binds(columns),
          texts(columns, std::string(256, '\0')),
          doubles(columns),
          integers(columns),
          lengths(columns),
          nulls(columns),
          truncated(columns) {}

    std::vector<MYSQL_BIND> binds;
    std::vector<std::string> texts;
    std::vector<double> doubles;
    std::vector<long long> integers;
    std::vector<unsigned long> lengths;
    std::vector<my_bool> nulls;
    std::vector<my_bool> truncated;
};

// Floating-point and integer columns are read as numbers, the rest as text.
void bindColumn(RowBuffers& row, unsigned i, enum_field_types type) {
    MYSQL_BIND& b = row.binds[i];
    std::memset(&b, 0, sizeof b);
    b.length = &row.lengths[i];
    b.is_null = &row.nulls[i];
    b.error = &row.truncated[i];
    switch (type) {
        case MYSQL_TYPE_FLOAT:
        case MYSQL_TYPE_DOUBLE:
            b.buffer_type = MYSQL_TYPE_DOUBLE;
            b.buffer = &row.doubles[i];
            break;
        case MYSQL_TYPE_TINY:
        case MYSQL_TYPE_SHORT:
        case MYSQL_TYPE_INT24:
        case MYSQL_TYPE_LONG:
        case MYSQL_TYPE_LONGLONG:
            b.buffer_type = MYSQL_TYPE_LONGLONG;
            b.buffer = &row.integers[i];
            break;
        default:
            b.buffer_type = MYSQL_TYPE_STRING;
            b.buffer = row.texts[i].data();
            b.buffer_length = row.texts[i].size();
    }
}

// A text column longer than its first buffer, read again whole.
Result<Value> wholeText(MYSQL_STMT* stmt, unsigned i, unsigned long length) {
    std::string whole(length, '\0');
    MYSQL_BIND again;
    std::memset(&again, 0, sizeof again);
    again.buffer_type = MYSQL_TYPE_STRING;
    again.buffer = whole.data();
    again.buffer_length = whole.size();
    unsigned long read = 0;
    again.length = &read;
    if (mysql_stmt_fetch_column(stmt, &again, i, 0) != 0) return fail(resultError(stmt));
    return Value(std::move(whole));
}

// The value of column `i` of the fetched row.
Result<Value> columnValue(MYSQL_STMT* stmt, const RowBuffers& row, unsigned i) {
    if (row.nulls[i]) return Value(std::monostate());
    if (row.binds[i].buffer_type == MYSQL_TYPE_DOUBLE) return Value(row.doubles[i]);
    if (row.binds[i].buffer_type == MYSQL_TYPE_LONGLONG) return Value(static_cast<std::int64_t>(row.integers[i]));
    if (row.lengths[i] > row.texts[i].size()) return wholeText(stmt, i, row.lengths[i]);
    return Value(row.texts[i].substr(0, row.lengths[i]));
}

// The first row of the result of an executed statement; the rest of the
// result is dropped, so the connection has nothing left to read.
Result<std::optional<Row>> firstRow(MYSQL_STMT* stmt) {
    std::unique_ptr<MYSQL_RES, decltype(&mysql_free_result)> meta(mysql_stmt_result_metadata(stmt), &mysql_free_result);
    if (!meta) return std::optional<Row>();
    const unsigned columns = mysql_num_fields(meta.get());
    const MYSQL_FIELD* fields = mysql_fetch_fields(meta.get());
    RowBuffers buffers(columns);
    for (unsigned i = 0; i < columns; ++i) bindColumn(buffers, i, fields[i].type);
    if (mysql_stmt_bind_result(stmt, buffers.binds.data()) != 0) return fail(resultError(stmt));
    const int fetched = mysql_stmt_fetch(stmt);
    if (fetched == MYSQL_NO_DATA) return std::optional<Row>();
    if (fetched == 1) return fail(resultError(stmt));

    Row row;
    row.values.reserve(columns);
    for (unsigned i = 0; i < columns; ++i) {
        auto value = columnValue(stmt, buffers, i);
        if (!value) return fail(value.error());
        row.values.push_back(std::move(*value));
    }
    // Only the first row is wanted; the rest of the result is dropped.
    mysql_stmt_free_result(stmt);
    return std::optional<Row>(std::move(row));
}

// The statement's parameters as the client takes them; they point into
// `params`, which must outlive them.
struct ParamBinds {
    std::vector<MYSQL_BIND> binds;
    std::vector<unsigned long> lengths;
};

ParamBinds bindParams(const Params& params) {
    ParamBinds out{std::vector<MYSQL_BIND>(params.size()), std::vector<unsigned long>(params.size())};
    for (std::size_t i = 0; i < params.size(); ++i) {
        MYSQL_BIND& b = out.binds[i];
        std::memset(&b, 0, sizeof b);
        const Value& v = params[i];
        if (const auto* s = std::get_if<std::string>(&v)) {
            b.buffer_type = MYSQL_TYPE_STRING;
            b.buffer = const_cast<char*>(s->data());
            out.lengths[i] = s->size();
            b.buffer_length = s->size();
            b.length = &out.lengths[i];
        } else if (const auto* d = std::get_if<double>(&v)) {
            b.buffer_type = MYSQL_TYPE_DOUBLE;
            b.buffer = const_cast<double*>(d);
        } else if (const auto* n = std::get_if<std::int64_t>(&v)) {
            b.buffer_type = MYSQL_TYPE_LONGLONG;
            b.buffer = const_cast<std::int64_t*>(n);
        } else {
            b.buffer_type = MYSQL_TYPE_NULL;
        }
    }
    return out;
}

// The connection options of `dsn`, set before connecting.
void applyOptions(MYSQL* conn, const DSN& dsn) {
    if (dsn.unixSocket.empty()) {
        const unsigned tcp = MYSQL_PROTOCOL_TCP;  // "localhost" too goes over TCP
        mysql_optionsv(conn, MYSQL_OPT_PROTOCOL, &tcp);
    }
    if (dsn.connectTimeout) {
        const unsigned s = wholeSeconds(*dsn.connectTimeout);
        mysql_optionsv(conn, MYSQL_OPT_CONNECT_TIMEOUT, &s);
    }
    if (dsn.readTimeout) {
        const unsigned s = wholeSeconds(*dsn.readTimeout);
        mysql_optionsv(conn, MYSQL_OPT_READ_TIMEOUT, &s);
    }
    if (dsn.writeTimeout) {
        const unsigned s = wholeSeconds(*dsn.writeTimeout);
        mysql_optionsv(conn, MYSQL_OPT_WRITE_TIMEOUT, &s);
    }
    if (!dsn.charset.empty()) mysql_optionsv(conn, MYSQL_SET_CHARSET_NAME, dsn.charset.c_str());
    if (dsn.tls == TLSMode::Required || dsn.tls == TLSMode::SkipVerify) {
        const my_bool on = 1;
        const my_bool verify = dsn.tls == TLSMode::Required ? 1 : 0;
        mysql_optionsv(conn, MYSQL_OPT_SSL_ENFORCE, &on);
        mysql_optionsv(conn, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &verify);
    }
}

}  // namespace

std::optional<unsigned> errorCode(const Error& err) {
    const auto code = codeOf(err, kMySQLErrorTag);
    if (!code) return std::nullopt;
    return static_cast<unsigned>(*code);
}

bool Row::isNull(std::size_t column) const { return std::holds_alternative<std::monostate>(values.at(column)); }

std::optional<std::string> Row::text(std::size_t column) const {
    const Value& v = values.at(column);
    if (const auto* s = std::get_if<std::string>(&v)) return *s;
    if (const auto* d = std::get_if<double>(&v)) return fmt::format("{}", *d);
    if (const auto* i = std::get_if<std::int64_t>(&v)) return std::to_string(*i);
    return std::nullopt;
}

std::optional<double> Row::number(std::size_t column) const {
    const Value& v = values.at(column);
    if (const auto* d = std::get_if<double>(&v)) return *d;
    if (const auto* i = std::get_if<std::int64_t>(&v)) return static_cast<double>(*i);
    if (const auto* s = std::get_if<std::string>(&v)) {
        char* end = nullptr;
        const double d = std::strtod(s->c_str(), &end);
        if (end != s->c_str()) return d;
    }
    return std::nullopt;
}

Database::Database(DSN dsn, log::Logger logger) : dsn_(std::move(dsn)), logger_(std::move(logger)) {}

Database::~Database() { close(); }

void Database::close() {
    std::lock_guard lock(mu_);
    dropConnection();
}

void Database::dropConnection() {
    for (auto& [sql, stmt] : statements_) mysql_stmt_close(stmt);
    statements_.clear();
    if (conn_ != nullptr) mysql_close(conn_);
    conn_ = nullptr;
}

Result<MYSQL_STMT*> Database::prepared(std::string_view sql) {
    if (const auto found = statements_.find(sql); found != statements_.end()) return found->second;
    MYSQL_STMT* stmt = mysql_stmt_init(conn_);
    if (stmt == nullptr) return fail(connectionError());
    if (mysql_stmt_prepare(stmt, sql.data(), sql.size()) != 0) {
        Error err = statementError(stmt);
        mysql_stmt_close(stmt);
        if (is(err, kConnectionLostTag)) dropConnection();
        return fail(std::move(err));
    }
    // The statements are the writers' few fixed texts; the bound only keeps a
    // mistake from growing without end.
    if (statements_.size() >= 64) {
        for (auto& [text, old] : statements_) mysql_stmt_close(old);
        statements_.clear();
    }
    statements_.emplace(std::string(sql), stmt);
    return stmt;
}

Error Database::connectionError() const {
    return makeError(mysql_errno(conn_), mysql_sqlstate(conn_), mysql_error(conn_));
}

bool Database::stillOpen() {
    pollfd socket{static_cast<int>(mysql_get_socket(conn_)), POLLIN | POLLRDHUP, 0};
    if (socket.fd < 0) return false;
    const int ready = ::poll(&socket, 1, 0);
    if (ready == 0) return true;  // nothing to read: open and idle
    if (ready > 0 && (socket.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0) return false;
    // Data waiting (or the look itself failed). In the clear, a server only
    // writes unasked when it closes the connection. Over TLS it may be a
    // record sent after the handshake (a session ticket) that nobody read
    // yet: a ping reads it, and the socket is clean again afterwards.
    if (ready > 0 && mysql_get_ssl_cipher(conn_) == nullptr) return false;
    return mysql_ping(conn_) == 0;
}

Result<void> Database::ensureConnected() {
    if (conn_ != nullptr) {
        if (stillOpen()) return {};
        logger_.debug(logline::kHISConnectionReplaced);
        dropConnection();
    }
    return connect();
}

Result<void> Database::connect() {
    conn_ = mysql_init(nullptr);
    if (conn_ == nullptr) return fail("cannot allocate a MySQL connection");
    applyOptions(conn_, dsn_);
    const char* socket = dsn_.unixSocket.empty() ? nullptr : dsn_.unixSocket.c_str();
    if (mysql_real_connect(conn_, dsn_.host.c_str(), dsn_.user.c_str(), dsn_.password.c_str(),
                           dsn_.database.empty() ? nullptr : dsn_.database.c_str(), dsn_.port, socket, 0) == nullptr) {
        Error err = connectionError();
        // Refused, unreachable, the server stopping: nothing can be done on it now.
        if (isConnectionLost(err)) err.tag(kServerUnreachableTag);
        err.tag(kConnectionLostTag);
        mysql_close(conn_);
        conn_ = nullptr;
        return fail(std::move(err));
    }
    if (auto collated = setCollation(); !collated) return collated;
    ++session_;
    return {};
}

Result<void> Database::setCollation() {
    if (dsn_.collation.empty()) return {};
    const std::string charset = dsn_.charset.empty() ? std::string("utf8mb4") : dsn_.charset;
    if (!isIdentifier(dsn_.collation) || !isIdentifier(charset)) {
        dropConnection();
        return fail("invalid charset or collation in DB_TORVALEN");
    }
    const std::string names = "SET NAMES " + charset + " COLLATE " + dsn_.collation;
    if (mysql_real_query(conn_, names.c_str(), names.size()) != 0) {
        Error err = connectionError();
        dropConnection();
        return fail(std::move(err));
    }
    return {};
}

std::uint64_t Database::session() const {
    std::lock_guard lock(mu_);
    return currentSession();
}

std::uint64_t Database::repeated() const {
    std::lock_guard lock(mu_);
    return repeated_;
}

Result<void> Database::ping(const Context& ctx) {
    if (ctx.stopRequested()) return fail(ctx.stopReason());
    std::lock_guard lock(mu_);
    if (conn_ != nullptr && stillOpen() && mysql_ping(conn_) == 0) return {};
    dropConnection();
    return connect();
}

Result<std::optional<Row>> Database::queryRow(const Context& ctx, std::string_view sql, const Params& params,
                                              std::uint64_t* session) {
    return run(ctx, sql, params, Call{true, nullptr, std::nullopt, session});
}

Result<std::uint64_t> Database::exec(const Context& ctx, std::string_view sql, const Params& params) {
    std::uint64_t affected = 0;
    if (auto done = run(ctx, sql, params, Call{false, &affected, std::nullopt, nullptr}); !done) {
        return fail(done.error());
    }
    return affected;
}

Result<std::optional<Row>> Database::queryRowOn(const Context& ctx, std::uint64_t session, std::string_view sql,
                                                const Params& params) {
    return run(ctx, sql, params, Call{true, nullptr, session, nullptr});
}

Result<std::uint64_t> Database::execOn(const Context& ctx, std::uint64_t session, std::string_view sql,
                                       const Params& params) {
    std::uint64_t affected = 0;
    if (auto done = run(ctx, sql, params, Call{false, &affected, session, nullptr}); !done) {
        return fail(done.error());
    }
    return affected;
}

Result<std::optional<Row>> Database::run(const Context& ctx, std::string_view sql, const Params& params,
                                         const Call& call) {
    if (ctx.stopRequested()) return fail(ctx.stopReason());
    std::lock_guard lock(mu_);
    if (call.pinned) {
        if (currentSession() != *call.pinned) return fail(pinnedConnectionGone());
        return attempt(sql, params, call, false).outcome;
    }
    Attempt first = attempt(sql, params, call, true);
    if (repeatable(first, sql) && !ctx.stopRequested()) {
        ++repeated_;
        logger_.info(logline::kHISStatementRepeated, "error", first.outcome.error());
        first = attempt(sql, params, call, true);
    }
    if (call.ranOn != nullptr) *call.ranOn = currentSession();
    return std::move(first.outcome);
}

// Repeated once: a statement whose connection was lost (not one that could
// not get a connection at all) before it could have had any effect.
bool Database::repeatable(const Attempt& failed, std::string_view sql) {
    return !failed.outcome && is(failed.outcome.error(), kConnectionLostTag) && failed.stage != Stage::Connecting &&
           (failed.stage != Stage::Sent || readsOnly(sql));
}

Result<void> Database::readyConnection(bool reconnect) {
    if (reconnect) return ensureConnected();
    if (stillOpen()) return {};
    dropConnection();
    return fail(pinnedConnectionGone());
}

Database::Attempt Database::attempt(std::string_view sql, const Params& params, const Call& call, bool reconnect) {
    Attempt at;
    if (auto ready = readyConnection(reconnect); !ready) {
        at.outcome = fail(ready.error());
        return at;
    }
    at.stage = Stage::Preparing;
    auto found = prepared(sql);
    if (!found) {
        at.outcome = fail(found.error());
        return at;
    }
    MYSQL_STMT* const stmt = *found;
    ParamBinds binds = bindParams(params);
    if (!params.empty() && mysql_stmt_bind_param(stmt, binds.binds.data()) != 0) {
        at.outcome = fail(statementFailure(stmt));
        return at;
    }
    at.stage = Stage::Sending;
    if (mysql_stmt_execute(stmt) != 0) {
        Error err = statementFailure(stmt);
        // Gone at sending: the client could not write the command at all.
        if (errorCode(err) != kServerGoneAtSend) at.stage = Stage::Sent;
        at.outcome = fail(std::move(err));
        return at;
    }
    at.stage = Stage::Sent;

    if (!call.wantRow) {
        if (call.affected != nullptr) *call.affected = mysql_stmt_affected_rows(stmt);
        at.outcome = std::optional<Row>();
        return at;
    }
    at.outcome = firstRow(stmt);
    if (!at.outcome && is(at.outcome.error(), kConnectionLostTag)) dropConnection();
    return at;
}

Error Database::statementFailure(st_mysql_stmt* stmt) {
    Error err = statementError(stmt);
    // The next statement opens a new connection.
    if (is(err, kConnectionLostTag)) dropConnection();
    return err;
}

}  // namespace tavrin::mysql
