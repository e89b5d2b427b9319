/*
 * Gives tests a PostgreSQL database of their own, either on a shared server (TestDatabase) or on a
 * private one run through pg_ctl (PGServer). TestDatabase creates and drops its database over a
 * connection to "postgres", and rewrites the server URL with withDatabase() to reach the new one.
 * Each SQL call opens and closes its own connection, so session settings and temporary tables do
 * not last from one call to the next. PGServer tracks its state in running_, which makes start()
 * and stop() harmless to repeat.
 */
#include "tests/support/pg_database.hpp"

#include <libpq-fe.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <stdexcept>

#include "tests/support/http_client.hpp"

namespace tavrin::testing {

namespace {

std::string readSchema() { return readFile(std::filesystem::path(TAVRIN_SOURCE_DIR) / "db" / "middleware.sql"); }

// Runs statements on `url` with plain libpq; throws on failure.
std::optional<std::string> runSQL(const std::string& url, const std::string& statements) {
    PGconn* conn = PQconnectdb(url.c_str());
    if (PQstatus(conn) != CONNECTION_OK) {
        const std::string err = PQerrorMessage(conn);
        PQfinish(conn);
        throw std::runtime_error("connect " + url + ": " + err);
    }
    PQsetNoticeProcessor(
        conn, [](void*, const char*) {}, nullptr);
    // PQexec runs several statements as one implicit transaction unless they contain their own
    // BEGIN or COMMIT: an error undoes the earlier ones, and only the last result is returned.
    PGresult* res = PQexec(conn, statements.c_str());
    const ExecStatusType status = PQresultStatus(res);
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
        const std::string err = PQresultErrorMessage(res);
        PQclear(res);
        PQfinish(conn);
        throw std::runtime_error("SQL failed: " + err + statements.substr(0, 200));
    }
    std::optional<std::string> first;
    // No row, a NULL and a statement without a result set all give nullopt.
    if (status == PGRES_TUPLES_OK && PQntuples(res) > 0 && !PQgetisnull(res, 0, 0)) first = PQgetvalue(res, 0, 0);
    PQclear(res);
    PQfinish(conn);
    return first;
}

}  // namespace

std::optional<std::string> testPGURL() {
    const char* url = std::getenv("TEST_PG_URL");
    if (url == nullptr || *url == '\0') return std::nullopt;
    return std::string(url);
}

bool runningInCI() {
    const char* ci = std::getenv("CI");
    return ci != nullptr && std::string_view(ci) == "true";
}

std::string withDatabase(const std::string& url, const std::string& database, bool middlewareSearchPath) {
    // postgresql://user@host:port/dbname?params
    const auto scheme = url.find("://");
    // The search starts after "://", so the slash found is the one before the database name, and a
    // list of several hosts stays whole.
    const auto slash = url.find('/', scheme + 3);
    const auto query = url.find('?', scheme + 3);
    std::string base = url.substr(0, slash == std::string::npos ? query : slash);
    std::string params = query == std::string::npos ? "" : url.substr(query + 1);
    if (middlewareSearchPath) params += std::string(params.empty() ? "" : "&") + "options=-csearch_path%3Dmiddleware";
    return base + "/" + database + (params.empty() ? "" : "?" + params);
}

std::string withPort(const std::string& url, unsigned short port) {
    const auto at = url.find('@');
    const auto colon = url.find(':', at == std::string::npos ? url.find("://") + 3 : at);
    const auto slash = url.find('/', colon);
    return url.substr(0, colon + 1) + std::to_string(port) + url.substr(slash);
}

TestDatabase::TestDatabase(std::string serverURL, bool applySchema) : serverURL_(std::move(serverURL)) {
    static std::atomic<int> counter{0};
    // The process id keeps test programs running in parallel apart, and the counter keeps
    // databases within one process apart: process 812 makes t_812_1, then t_812_2.
    name_ = "t_" + std::to_string(::getpid()) + "_" + std::to_string(++counter);
    // CREATE DATABASE cannot run inside a transaction, so it is sent alone and the schema follows
    // in a second call.
    runSQL(withDatabase(serverURL_, "postgres", false), "CREATE DATABASE " + name_);
    if (applySchema) runSQL(plainURL(), readSchema());
}

TestDatabase::~TestDatabase() {
    try {
        // A database cannot be dropped from a connection to itself, hence "postgres". FORCE ends
        // sessions that are still open, which would otherwise make the drop fail.
        runSQL(withDatabase(serverURL_, "postgres", false), "DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
    } catch (...) {
        // The server may be gone already; its folder goes with it.
    }
}

std::optional<std::string> TestDatabase::sql(const std::string& statements) const {
    return runSQL(plainURL(), statements);
}

PGServer::PGServer() : port_(freePort()) {
    ::chmod(dir_.path().c_str(), 0755);
    const std::string as = ::geteuid() == 0 ? "runuser -u postgres -- " : "";
    if (::geteuid() == 0) run("chown postgres " + dir_.path().string());
    run(as + kPGBin + "/initdb -D " + (dir_.path() / "data").string() +
        " -U postgres --auth=trust -E UTF8 --locale=C.UTF-8 >/dev/null 2>&1");
    start();
}

PGServer::~PGServer() {
    try {
        stop();
    } catch (...) {}
}

std::string PGServer::url() const {
    return "postgresql://postgres@127.0.0.1:" + std::to_string(port_) + "/postgres?sslmode=disable&connect_timeout=5";
}

void PGServer::start() {
    if (running_) return;
    const std::string as = ::geteuid() == 0 ? "runuser -u postgres -- " : "";
    run(as + kPGBin + "/pg_ctl -D " + (dir_.path() / "data").string() + " -l " + (dir_.path() / "log").string() +
        " -w -o \"-p " + std::to_string(port_) + " -c listen_addresses=127.0.0.1 -c unix_socket_directories=" +
        dir_.path().string() + " -c fsync=off\" start >/dev/null");
    // Set only after run() succeeded, so a failed start leaves the server marked as stopped.
    running_ = true;
}

void PGServer::stop() {
    if (!running_) return;
    const std::string as = ::geteuid() == 0 ? "runuser -u postgres -- " : "";
    // Fast mode disconnects the clients and rolls back their open transactions instead of waiting
    // for them to leave.
    run(as + kPGBin + "/pg_ctl -D " + (dir_.path() / "data").string() + " -m fast -w stop >/dev/null");
    running_ = false;
}

void PGServer::restart(const std::string& mode) {
    const std::string as = ::geteuid() == 0 ? "runuser -u postgres -- " : "";
    // running_ is not checked: pg_ctl restart also starts a server that is down. The port is the
    // same as before, so url() stays valid.
    run(as + kPGBin + "/pg_ctl -D " + (dir_.path() / "data").string() + " -l " + (dir_.path() / "log").string() +
        " -m " + mode + " -w -o \"-p " + std::to_string(port_) +
        " -c listen_addresses=127.0.0.1 -c unix_socket_directories=" + dir_.path().string() +
        " -c fsync=off\" restart >/dev/null");
    running_ = true;
}

void PGServer::run(const std::string& command) const {
    if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
}

}  // namespace tavrin::testing
