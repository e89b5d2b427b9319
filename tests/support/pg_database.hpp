#pragma once

// PostgreSQL for tests. scripts/test starts one server and exports its address
// as TEST_PG_URL; each test then makes a database of its own on it (with the
// middleware schema applied) and drops it afterwards. Tests that stop and
// start the server run a private server instead (PGServer).
//
// Without TEST_PG_URL such tests are skipped, except under CI=true, where a
// missing database is a failure.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "tests/support/temp_dir.hpp"

namespace tavrin::testing {

// The programs of the PostgreSQL server the tests start (Debian's 15).
inline constexpr const char* kPGBin = "/usr/lib/postgresql/15/bin";

// The test server's address; skips or fails the test when there is none. Use
// through TAVRIN_REQUIRE_PG() at the start of a test.
std::optional<std::string> testPGURL();

#define TAVRIN_REQUIRE_PG()                                                           \
    do {                                                                              \
        if (!::tavrin::testing::testPGURL()) {                                        \
            if (::tavrin::testing::runningInCI()) FAIL() << "TEST_PG_URL is not set"; \
            GTEST_SKIP() << "TEST_PG_URL is not set (run scripts/test)";              \
        }                                                                             \
    } while (false)

bool runningInCI();

// `url` with its database name replaced and, optionally, the middleware
// schema put on the search path of every connection.
std::string withDatabase(const std::string& url, const std::string& database, bool middlewareSearchPath);

// `url` (postgresql://user@host:port/...) with another port, e.g. that of a
// FaultProxy in front of the server.
std::string withPort(const std::string& url, unsigned short port);

// A fresh database on a server, with db/middleware.sql applied; dropped when
// the value goes away.
class TestDatabase {
public:
    explicit TestDatabase(std::string serverURL = testPGURL().value_or(""), bool applySchema = true);
    ~TestDatabase();
    TestDatabase(const TestDatabase&) = delete;
    TestDatabase& operator=(const TestDatabase&) = delete;

    const std::string& name() const { return name_; }
    // Connection string for the dispatcher: middleware on the search path.
    std::string url() const { return withDatabase(serverURL_, name_, true); }
    // Connection string without the search path setting.
    std::string plainURL() const { return withDatabase(serverURL_, name_, false); }

    // Runs SQL (several statements allowed) and returns the first column of
    // the first row of the last statement, or nullopt when it has none.
    std::optional<std::string> sql(const std::string& statements) const;

private:
    std::string serverURL_;
    std::string name_;
};

// A private PostgreSQL server in a temporary folder, for tests that stop and
// start it. Needs the Debian postgresql-15 package.
class PGServer {
public:
    PGServer();
    ~PGServer();
    PGServer(const PGServer&) = delete;
    PGServer& operator=(const PGServer&) = delete;

    unsigned short port() const { return port_; }
    std::string url() const;  // superuser "postgres" on database "postgres"
    void start();
    void stop();
    // pg_ctl restart: "fast" ends the sessions cleanly, "immediate" as in a
    // crash (recovery at the next start).
    void restart(const std::string& mode);

private:
    void run(const std::string& command) const;
    TempDir dir_;
    unsigned short port_;
    bool running_ = false;
};

}  // namespace tavrin::testing
