#pragma once

// MariaDB for tests. scripts/test starts one server and exports its address as
// TEST_MYSQL_DSN (root without a password, e.g. root@tcp(127.0.0.1:3306)/);
// each test makes a database of its own on it, with the HIS tables of
// db/his-test.sql, and drops it afterwards. Tests that stop and start the
// server run a private one (MySQLServer).
//
// Without TEST_MYSQL_DSN such tests are skipped, except under CI=true.

#include <optional>
#include <string>

#include "tests/support/pg_database.hpp"
#include "tests/support/temp_dir.hpp"

namespace tavrin::testing {

std::optional<std::string> testMySQLDSN();

#define TAVRIN_REQUIRE_MYSQL()                                                           \
    do {                                                                                 \
        if (!::tavrin::testing::testMySQLDSN()) {                                        \
            if (::tavrin::testing::runningInCI()) FAIL() << "TEST_MYSQL_DSN is not set"; \
            GTEST_SKIP() << "TEST_MYSQL_DSN is not set (run scripts/test)";              \
        }                                                                                \
    } while (false)

// A fresh HIS database; dropped when the value goes away.
class TestHISDatabase {
public:
    // `serverDSN` is "user@tcp(host:port)/"; `applySchema` loads db/his-test.sql.
    explicit TestHISDatabase(std::string serverDSN = testMySQLDSN().value_or(""), bool applySchema = true);
    ~TestHISDatabase();
    TestHISDatabase(const TestHISDatabase&) = delete;
    TestHISDatabase& operator=(const TestHISDatabase&) = delete;

    // The data source name of this database, in the driver form.
    std::string dsn() const { return serverDSN_ + name_; }
    const std::string& name() const { return name_; }

    // Runs SQL (several statements allowed); returns the first column of the
    // first row the statements produced, or nullopt.
    std::optional<std::string> sql(const std::string& statements) const;

private:
    std::string serverDSN_;
    std::string name_;
};

// A private MariaDB server in a temporary folder, for tests that stop and start
// it. Its data folder is a copy of TEST_MYSQL_DATADIR_TEMPLATE (a clean one
// that scripts/test makes once) when that is set, else installed anew.
class MySQLServer {
public:
    MySQLServer();
    ~MySQLServer();
    MySQLServer(const MySQLServer&) = delete;
    MySQLServer& operator=(const MySQLServer&) = delete;

    std::string dsn() const;  // root@tcp(127.0.0.1:<port>)/
    void start();
    void stop();

private:
    TempDir dir_;
    unsigned short port_;
    int pid_ = -1;
};

}  // namespace tavrin::testing
