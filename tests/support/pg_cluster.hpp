#pragma once

// A PostgreSQL primary and its synchronous streaming standby on loopback, in a
// temporary folder, for tests of a failover: the standby is made with
// pg_basebackup -R, named in synchronous_standby_names (so a commit is
// answered only once the standby has it), and can be promoted once the
// primary is stopped. The replication link may run through a FaultProxy (the
// relay), which can hold the WAL stream: commits then wait for the standby.
// Needs the Debian postgresql-15 package.

#include <memory>
#include <string>

#include "tests/support/fault_proxy.hpp"
#include "tests/support/temp_dir.hpp"

namespace tavrin::testing {

class PGCluster {
public:
    // `relayed`: the standby streams through a relay (see relay()).
    explicit PGCluster(bool relayed = false);
    ~PGCluster();
    PGCluster(const PGCluster&) = delete;
    PGCluster& operator=(const PGCluster&) = delete;

    unsigned short primaryPort() const { return primaryPort_; }
    unsigned short standbyPort() const { return standbyPort_; }

    // Superuser "postgres" on database "postgres", as one multi-host URL that
    // reaches whichever server takes writes (for TestDatabase).
    std::string url() const;
    // The key=value connection string of `database` on whichever server takes
    // writes, as an operator writes DB_HOST: both hosts,
    // target_session_attrs=read-write, connect_timeout; with the middleware
    // schema on the search path when asked.
    std::string conninfo(const std::string& database, bool middlewareSearchPath) const;

    // The relay on the replication link; null when the cluster has none.
    FaultProxy* relay() const { return relay_.get(); }

    // Whether the standby is attached as the synchronous one.
    bool standbySynchronous() const;
    // pg_ctl stop of the primary with `mode` ("immediate": as in a crash).
    void stopPrimary(const std::string& mode = "immediate");
    // pg_ctl promote of the standby; returns once it takes writes.
    void promoteStandby();

private:
    void startServer(const std::string& name, unsigned short port) const;
    void stopServer(const std::string& name, const std::string& mode) const;
    void run(const std::string& command) const;

    TempDir dir_;
    unsigned short primaryPort_;
    unsigned short standbyPort_;
    std::unique_ptr<FaultProxy> relay_;
    bool primaryUp_ = false;
    bool standbyUp_ = false;
};

}  // namespace tavrin::testing
