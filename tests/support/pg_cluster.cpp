/*
 * Drives a pair of PostgreSQL servers through shell commands, the second replicating synchronously
 * from the first. The constructor has to start the primary before it can take the base backup, and
 * it returns only once the primary reports the standby as synchronous. For a failover,
 * stopPrimary() comes first and promoteStandby() second; the strings from url() and conninfo()
 * name both ports and so stay valid across it. The two "Up" flags tell the destructor what is left
 * to stop.
 */
#include "tests/support/pg_cluster.hpp"

#include <libpq-fe.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <thread>

#include "tests/support/http_client.hpp"
#include "tests/support/pg_database.hpp"

namespace tavrin::testing {

namespace {

constexpr const char* kStandbyName = "standby";

// PostgreSQL's server programs refuse to run as root, so under root each command is prefixed to
// run as the postgres user; otherwise the prefix is empty.
std::string asPostgres() { return ::geteuid() == 0 ? "runuser -u postgres -- " : ""; }

std::string urlOf(unsigned short port) {
    return "postgresql://postgres@127.0.0.1:" + std::to_string(port) + "/postgres?sslmode=disable&connect_timeout=5";
}

// The first value of `sql` on `url`, or nullopt (also when the server does
// not answer).
std::optional<std::string> ask(const std::string& url, const std::string& sql) {
    // PQconnectdb hands back a handle even when the connection failed, so PQfinish runs on both
    // paths. The failure itself becomes nullopt, which lets waitFor() poll a server that is not
    // ready.
    PGconn* conn = PQconnectdb(url.c_str());
    std::optional<std::string> out;
    if (PQstatus(conn) == CONNECTION_OK) {
        PGresult* res = PQexec(conn, sql.c_str());
        if (PQresultStatus(res) == PGRES_TUPLES_OK && PQntuples(res) > 0 && !PQgetisnull(res, 0, 0)) {
            out = PQgetvalue(res, 0, 0);
        }
        PQclear(res);
    }
    PQfinish(conn);
    return out;
}

template <class Done>
bool waitFor(Done done, std::chrono::seconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // One more check after the deadline, so a condition that came true during the last sleep still
    // counts.
    return done();
}

}  // namespace

PGCluster::PGCluster(bool relayed) : primaryPort_(freePort()), standbyPort_(freePort()) {
    ::chmod(dir_.path().c_str(), 0755);
    // Under root, initdb runs as postgres and creates its data folder in here, so that user must
    // own the folder.
    if (::geteuid() == 0) run("chown postgres " + dir_.path().string());
    const std::string primary = (dir_.path() / "primary").string();
    run(asPostgres() + kPGBin + "/initdb -D " + primary +
        " -U postgres --auth=trust -E UTF8 --locale=C.UTF-8 >/dev/null 2>&1");
    // A commit is answered once the standby has flushed it.
    std::ofstream(dir_.path() / "primary" / "postgresql.conf", std::ios::app)
        << "synchronous_standby_names = '" << kStandbyName << "'\n";
    // From here on a commit on the primary waits for a standby of that name; the read-only queries
    // made by ask() do not.
    startServer("primary", primaryPort_);
    primaryUp_ = true;

    if (relayed) relay_ = std::make_unique<FaultProxy>(primaryPort_);
    const unsigned short upstream = relay_ ? relay_->port() : primaryPort_;
    const std::string standby = (dir_.path() / "standby").string();
    // The backup goes straight to the primary; only the later streaming uses the relay. -R writes
    // standby.signal and a primary_conninfo into postgresql.auto.conf. The lines appended below
    // win because the last entry for a setting counts, and that file overrides the postgresql.conf
    // copied from the primary, with its synchronous_standby_names.
    run(asPostgres() + kPGBin + "/pg_basebackup -h 127.0.0.1 -p " + std::to_string(primaryPort_) + " -U postgres -D " +
        standby + " -X stream -R --checkpoint=fast >/dev/null 2>&1");
    // The standby streams under its name, through the relay when there is one.
    // Promoted, it is alone: its commits must not wait for a standby of its own.
    std::ofstream(dir_.path() / "standby" / "postgresql.auto.conf", std::ios::app)
        << "primary_conninfo = 'host=127.0.0.1 port=" << upstream << " user=postgres application_name=" << kStandbyName
        << "'\nsynchronous_standby_names = ''\n";
    startServer("standby", standbyPort_);
    standbyUp_ = true;
    if (!waitFor([this] { return standbySynchronous(); }, std::chrono::seconds(30))) {
        throw std::runtime_error("the standby did not attach as the synchronous one");
    }
}

PGCluster::~PGCluster() {
    try {
        // A server that is already down is skipped: pg_ctl would fail on it and run() would throw.
        if (standbyUp_) stopServer("standby", "immediate");
        if (primaryUp_) stopServer("primary", "immediate");
    } catch (...) {}
    relay_.reset();
}

std::string PGCluster::url() const {
    // libpq tries the hosts in order and keeps the first that accepts writes. While the standby is
    // in recovery that is the primary; after a failover the first port refuses and the second is
    // taken.
    return "postgresql://postgres@127.0.0.1:" + std::to_string(primaryPort_) +
           ",127.0.0.1:" + std::to_string(standbyPort_) +
           "/postgres?sslmode=disable&connect_timeout=5&target_session_attrs=read-write";
}

std::string PGCluster::conninfo(const std::string& database, bool middlewareSearchPath) const {
    // Hosts and ports are paired by position, which is why the same address is given twice.
    std::string out = "host=127.0.0.1,127.0.0.1 port=" + std::to_string(primaryPort_) + "," +
                      std::to_string(standbyPort_) + " dbname=" + database +
                      " user=postgres sslmode=disable connect_timeout=5 target_session_attrs=read-write";
    if (middlewareSearchPath) out += " options='-c search_path=middleware'";
    return out;
}

bool PGCluster::standbySynchronous() const {
    // The count arrives as text. When the primary does not answer, ask() gives nullopt, which
    // differs from "1", so the result is false and nothing is thrown.
    return ask(urlOf(primaryPort_), std::string("SELECT count(*) FROM pg_stat_replication WHERE application_name = '") +
                                        kStandbyName + "' AND sync_state = 'sync'") == "1";
}

void PGCluster::stopPrimary(const std::string& mode) {
    stopServer("primary", mode);
    primaryUp_ = false;
}

void PGCluster::promoteStandby() {
    run(asPostgres() + kPGBin + "/pg_ctl -D " + (dir_.path() / "standby").string() + " -w promote >/dev/null");
    // A boolean comes back as "t" or "f"; "f" means recovery has ended and the server accepts
    // writes.
    if (!waitFor([this] { return ask(urlOf(standbyPort_), "SELECT pg_is_in_recovery()") == "f"; },
                 std::chrono::seconds(30))) {
        throw std::runtime_error("the standby did not take writes after its promotion");
    }
}

void PGCluster::startServer(const std::string& name, unsigned short port) const {
    const std::string data = (dir_.path() / name).string();
    // Options after -o override the configuration files, so the standby does not inherit a port
    // from the copied ones. With fsync=off an immediate stop still keeps the written WAL, which is
    // in the operating system's cache; only a crash of the machine could lose it.
    run(asPostgres() + kPGBin + "/pg_ctl -D " + data + " -l " + data + ".log -w -o \"-p " + std::to_string(port) +
        " -c listen_addresses=127.0.0.1 -c unix_socket_directories=" + dir_.path().string() +
        " -c fsync=off\" start >/dev/null");
}

void PGCluster::stopServer(const std::string& name, const std::string& mode) const {
    run(asPostgres() + kPGBin + "/pg_ctl -D " + (dir_.path() / name).string() + " -m " + mode + " -w stop >/dev/null");
}

void PGCluster::run(const std::string& command) const {
    if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
}

}  // namespace tavrin::testing
