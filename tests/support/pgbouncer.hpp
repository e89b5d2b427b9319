#pragma once

// PgBouncer (Debian package pgbouncer) for tests: a connection pooler on a
// free loopback port in front of a PostgreSQL test server, in session or
// transaction mode. Its configuration lives in a temporary folder; it runs as
// a child process (as the postgres user when the test runs as root, since the
// pooler refuses root) and logs to its standard error. Every database of the
// server is reachable through it, and user "postgres" gets in without a
// password, as on the test servers.
//
// Without the package such tests are skipped, except under CI=true, where it
// is a failure.

#include <memory>
#include <string>

#include "tests/support/pg_database.hpp"
#include "tests/support/process.hpp"
#include "tests/support/temp_dir.hpp"

namespace tavrin::testing {

bool pgBouncerInstalled();

#define TAVRIN_REQUIRE_PGBOUNCER()                                                        \
    do {                                                                                  \
        if (!::tavrin::testing::pgBouncerInstalled()) {                                   \
            if (::tavrin::testing::runningInCI()) FAIL() << "pgbouncer is not installed"; \
            GTEST_SKIP() << "pgbouncer is not installed (run scripts/test)";              \
        }                                                                                 \
    } while (false)

enum class PoolMode { Session, Transaction };

class PgBouncer {
public:
    // In front of the server of `serverURL` (postgresql://user@127.0.0.1:port/…);
    // returns once the pooler accepts connections.
    PgBouncer(const std::string& serverURL, PoolMode mode);
    ~PgBouncer();
    PgBouncer(const PgBouncer&) = delete;
    PgBouncer& operator=(const PgBouncer&) = delete;

    unsigned short port() const { return port_; }
    // `url` (a connection URL of the same server) led through the pooler.
    std::string through(const std::string& url) const { return withPort(url, port_); }
    // What the pooler logged so far, and how many of its lines hold `text`.
    std::string log() const;
    long logCount(const std::string& text) const;

private:
    TempDir dir_;
    unsigned short port_;
    std::unique_ptr<ChildProcess> process_;
};

}  // namespace tavrin::testing
