#include "custom/connectors/mysql/database.hpp"

#include <mysql.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "common/text/unicode.hpp"

namespace tavrin::custom::mysql {

namespace {

// Client errors after which the connection is gone: can't connect (2002,
// 2003), server gone away (2006), lost connection (2013, 2055).
bool isConnectionLost(unsigned code) {
    return code == 2002 || code == 2003 || code == 2006 || code == 2013 || code == 2055;
}

Error makeError(unsigned code, const char* state, const char* message) {
    Error err(fmt::format("Error {} ({}): {}", code, state != nullptr ? state : "HY000",
                          message != nullptr ? message : "unknown error"));
    if (isConnectionLost(code)) err.tag(kConnectionLostTag);
    return err;
}

bool isIdentifier(std::string_view s) {
    if (s.empty()) return false;
    for (const char c : s) {
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
    }
    return true;
}

// A connection idle this long is checked before its next statement.
constexpr auto kCheckAfterIdle = std::chrono::seconds(1);

// A time-out as the client takes it: whole seconds, at least 1 and at most
// what it can count.
unsigned wholeSeconds(std::chrono::milliseconds ms) {
    const auto s = std::chrono::ceil<std::chrono::seconds>(ms).count();
    return static_cast<unsigned>(std::clamp<long long>(s, 1, kLongestTimeout.count()));
}

}  // namespace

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

Database::Database(Dsn dsn) : dsn_(std::move(dsn)) {}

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
        Error err = makeError(mysql_stmt_errno(stmt), mysql_stmt_sqlstate(stmt), mysql_stmt_error(stmt));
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

Result<void> Database::ensureConnected() {
    if (conn_ != nullptr) {
        // Statements that follow each other closely need no check; after a
        // pause the server may have gone away meanwhile.
        if (std::chrono::steady_clock::now() - lastUsed_ < kCheckAfterIdle) return {};
        if (mysql_ping(conn_) == 0) return {};
        // Gone (server restarted, network cut): open a new connection below.
        dropConnection();
    }
    conn_ = mysql_init(nullptr);
    if (conn_ == nullptr) return fail("cannot allocate a MySQL connection");
    if (dsn_.unixSocket.empty()) {
        const unsigned tcp = MYSQL_PROTOCOL_TCP;  // "localhost" too goes over TCP
        mysql_optionsv(conn_, MYSQL_OPT_PROTOCOL, &tcp);
    }
    if (dsn_.connectTimeout) {
        const unsigned s = wholeSeconds(*dsn_.connectTimeout);
        mysql_optionsv(conn_, MYSQL_OPT_CONNECT_TIMEOUT, &s);
    }
    if (dsn_.readTimeout) {
        const unsigned s = wholeSeconds(*dsn_.readTimeout);
        mysql_optionsv(conn_, MYSQL_OPT_READ_TIMEOUT, &s);
    }
    if (dsn_.writeTimeout) {
        const unsigned s = wholeSeconds(*dsn_.writeTimeout);
        mysql_optionsv(conn_, MYSQL_OPT_WRITE_TIMEOUT, &s);
    }
    if (!dsn_.charset.empty()) mysql_optionsv(conn_, MYSQL_SET_CHARSET_NAME, dsn_.charset.c_str());
    if (dsn_.tls == TlsMode::Required || dsn_.tls == TlsMode::SkipVerify) {
        const my_bool on = 1;
        const my_bool verify = dsn_.tls == TlsMode::Required ? 1 : 0;
        mysql_optionsv(conn_, MYSQL_OPT_SSL_ENFORCE, &on);
        mysql_optionsv(conn_, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &verify);
    }
    const char* socket = dsn_.unixSocket.empty() ? nullptr : dsn_.unixSocket.c_str();
    if (mysql_real_connect(conn_, dsn_.host.c_str(), dsn_.user.c_str(), dsn_.password.c_str(),
                           dsn_.database.empty() ? nullptr : dsn_.database.c_str(), dsn_.port, socket, 0) == nullptr) {
        Error err = connectionError();
        err.tag(kConnectionLostTag);
        mysql_close(conn_);
        conn_ = nullptr;
        return fail(std::move(err));
    }
    if (!dsn_.collation.empty()) {
        if (!isIdentifier(dsn_.collation) || !isIdentifier(dsn_.charset.empty() ? "utf8mb4" : dsn_.charset)) {
            return fail("invalid charset or collation in DB_TORVALEN");
        }
        const std::string names =
            "SET NAMES " + (dsn_.charset.empty() ? std::string("utf8mb4") : dsn_.charset) + " COLLATE " + dsn_.collation;
        if (mysql_real_query(conn_, names.c_str(), names.size()) != 0) return fail(connectionError());
    }
    ++session_;
    lastUsed_ = std::chrono::steady_clock::now();
    return {};
}

std::uint64_t Database::session() const {
    std::lock_guard lock(mu_);
    return session_;
}

Result<void> Database::ping(const Context& ctx) {
    if (ctx.done()) return fail(ctx.err());
    std::lock_guard lock(mu_);
    return ensureConnected();
}

Result<std::optional<Row>> Database::queryRow(const Context& ctx, std::string_view sql, const Params& params) {
    return run(ctx, sql, params, true, nullptr);
}

Result<std::uint64_t> Database::exec(const Context& ctx, std::string_view sql, const Params& params) {
    std::uint64_t affected = 0;
    if (auto done = run(ctx, sql, params, false, &affected); !done) return fail(done.error());
    return affected;
}

Result<std::optional<Row>> Database::run(const Context& ctx, std::string_view sql, const Params& params, bool wantRow,
                                         std::uint64_t* affected) {
    if (ctx.done()) return fail(ctx.err());
    std::lock_guard lock(mu_);
    if (auto connected = ensureConnected(); !connected) return fail(connected.error());

    auto found = prepared(sql);
    if (!found) return fail(found.error());
    MYSQL_STMT* const stmt = *found;
    const auto statementError = [&] {
        Error err = makeError(mysql_stmt_errno(stmt), mysql_stmt_sqlstate(stmt), mysql_stmt_error(stmt));
        // The next statement opens a new connection.
        if (is(err, kConnectionLostTag)) dropConnection();
        return fail(std::move(err));
    };
    lastUsed_ = std::chrono::steady_clock::now();

    // Parameters.
    std::vector<MYSQL_BIND> binds(params.size());
    std::vector<unsigned long> lengths(params.size());
    for (std::size_t i = 0; i < params.size(); ++i) {
        MYSQL_BIND& b = binds[i];
        std::memset(&b, 0, sizeof b);
        const Value& v = params[i];
        if (const auto* s = std::get_if<std::string>(&v)) {
            b.buffer_type = MYSQL_TYPE_STRING;
            b.buffer = const_cast<char*>(s->data());
            lengths[i] = s->size();
            b.buffer_length = s->size();
            b.length = &lengths[i];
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
    if (!binds.empty() && mysql_stmt_bind_param(stmt, binds.data()) != 0) return statementError();
    if (mysql_stmt_execute(stmt) != 0) return statementError();

    if (!wantRow) {
        if (affected != nullptr) *affected = mysql_stmt_affected_rows(stmt);
        return std::optional<Row>();
    }

    // Results: floating-point and integer columns as numbers, the rest as text.
    std::unique_ptr<MYSQL_RES, decltype(&mysql_free_result)> meta(mysql_stmt_result_metadata(stmt),
                                                                   &mysql_free_result);
    if (!meta) return std::optional<Row>();
    const unsigned columns = mysql_num_fields(meta.get());
    const MYSQL_FIELD* fields = mysql_fetch_fields(meta.get());
    std::vector<MYSQL_BIND> out(columns);
    std::vector<std::string> textBuffers(columns, std::string(256, '\0'));
    std::vector<double> doubles(columns);
    std::vector<long long> integers(columns);
    std::vector<unsigned long> outLengths(columns);
    std::vector<my_bool> nulls(columns);
    std::vector<my_bool> truncated(columns);
    for (unsigned i = 0; i < columns; ++i) {
        MYSQL_BIND& b = out[i];
        std::memset(&b, 0, sizeof b);
        b.length = &outLengths[i];
        b.is_null = &nulls[i];
        b.error = &truncated[i];
        switch (fields[i].type) {
            case MYSQL_TYPE_FLOAT:
            case MYSQL_TYPE_DOUBLE:
                b.buffer_type = MYSQL_TYPE_DOUBLE;
                b.buffer = &doubles[i];
                break;
            case MYSQL_TYPE_TINY:
            case MYSQL_TYPE_SHORT:
            case MYSQL_TYPE_INT24:
            case MYSQL_TYPE_LONG:
            case MYSQL_TYPE_LONGLONG:
                b.buffer_type = MYSQL_TYPE_LONGLONG;
                b.buffer = &integers[i];
                break;
            default:
                b.buffer_type = MYSQL_TYPE_STRING;
                b.buffer = textBuffers[i].data();
                b.buffer_length = textBuffers[i].size();
        }
    }
    if (mysql_stmt_bind_result(stmt, out.data()) != 0) return statementError();
    const int fetched = mysql_stmt_fetch(stmt);
    if (fetched == MYSQL_NO_DATA) return std::optional<Row>();
    if (fetched == 1) return statementError();

    Row row;
    row.values.reserve(columns);
    for (unsigned i = 0; i < columns; ++i) {
        if (nulls[i]) {
            row.values.emplace_back(std::monostate());
        } else if (out[i].buffer_type == MYSQL_TYPE_DOUBLE) {
            row.values.emplace_back(doubles[i]);
        } else if (out[i].buffer_type == MYSQL_TYPE_LONGLONG) {
            row.values.emplace_back(static_cast<std::int64_t>(integers[i]));
        } else if (outLengths[i] > textBuffers[i].size()) {
            // Longer than the first buffer: read the column again whole.
            std::string whole(outLengths[i], '\0');
            MYSQL_BIND again;
            std::memset(&again, 0, sizeof again);
            again.buffer_type = MYSQL_TYPE_STRING;
            again.buffer = whole.data();
            again.buffer_length = whole.size();
            unsigned long length = 0;
            again.length = &length;
            if (mysql_stmt_fetch_column(stmt, &again, i, 0) != 0) return statementError();
            row.values.emplace_back(std::move(whole));
        } else {
            row.values.emplace_back(textBuffers[i].substr(0, outLengths[i]));
        }
    }
    // Only the first row is wanted; the rest of the result is dropped.
    mysql_stmt_free_result(stmt);
    return std::optional<Row>(std::move(row));
}

}  // namespace tavrin::custom::mysql
