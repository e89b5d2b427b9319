/*
 * Gives tests a MariaDB server of their own and databases that last as long as an object.
 * MySQLServer prepares a data folder, forks the server and waits until it answers a query;
 * TestHISDatabase creates a uniquely named database on a given server and drops it at the end.
 * Both send their SQL through runSQL(), which opens a new connection for every call, so session
 * settings do not carry over from one call to the next.
 */
#include "tests/support/mysql_database.hpp"

#include <mysql.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <thread>
#include <utility>

#include "common/mysql/dsn.hpp"

#include "tests/support/http_client.hpp"

namespace tavrin::testing {

namespace {

// The server address of a DSN such as "root@tcp(127.0.0.1:3306)/".
mysql::DSN serverAddress(const std::string& dsn) {
    auto parsed = mysql::parseDSN(dsn);
    if (!parsed) throw std::runtime_error("MariaDB address: " + parsed.error().message());
    return std::move(*parsed);
}

std::optional<std::string> runSQL(const std::string& serverDSN, const std::string& database,
                                  const std::string& statements) {
    const mysql::DSN a = serverAddress(serverDSN);
    MYSQL* conn = mysql_init(nullptr);
    // Without this the client library takes the host "localhost" to mean a Unix socket and ignores
    // the port.
    const unsigned tcp = MYSQL_PROTOCOL_TCP;
    mysql_optionsv(conn, MYSQL_OPT_PROTOCOL, &tcp);
    if (mysql_real_connect(conn, a.host.c_str(), a.user.c_str(), a.password.c_str(),
                           database.empty() ? nullptr : database.c_str(), a.port, nullptr,
                           CLIENT_MULTI_STATEMENTS) == nullptr) {
        // The message belongs to the connection, so it is copied before the close.
        const std::string err = mysql_error(conn);
        mysql_close(conn);
        throw std::runtime_error("connect to MariaDB: " + err);
    }
    std::optional<std::string> first;
    if (mysql_real_query(conn, statements.c_str(), statements.size()) != 0) {
        const std::string err = mysql_error(conn);
        mysql_close(conn);
        throw std::runtime_error("SQL failed: " + err);
    }
    do {
        if (MYSQL_RES* res = mysql_store_result(conn)) {
            // Only the first row of each result is looked at, and the first value that is not NULL
            // wins: "SELECT NULL; SELECT 5" returns "5".
            if (MYSQL_ROW row = mysql_fetch_row(res); row != nullptr && !first && row[0] != nullptr) first = row[0];
            mysql_free_result(res);
        }
        // Returns 0 when another result follows, -1 when there is none and a positive number when
        // a later statement failed. All results have to be walked through, or such a failure would
        // go unnoticed.
        const int next = mysql_next_result(conn);
        if (next > 0) {
            const std::string err = mysql_error(conn);
            mysql_close(conn);
            throw std::runtime_error("SQL failed: " + err);
        }
        if (next != 0) break;
    } while (true);
    mysql_close(conn);
    return first;
}

}  // namespace

std::optional<std::string> testMySQLDSN() {
    const char* dsn = std::getenv("TEST_MYSQL_DSN");
    // A variable set to the empty string counts as not set.
    if (dsn == nullptr || *dsn == '\0') return std::nullopt;
    return std::string(dsn);
}

TestHISDatabase::TestHISDatabase(std::string serverDSN, bool applySchema) : serverDSN_(std::move(serverDSN)) {
    static std::atomic<int> counter{0};
    // The process id separates test programs running at once, and the counter separates databases
    // within one: the second in process 4210 is his_4210_2.
    name_ = "his_" + std::to_string(::getpid()) + "_" + std::to_string(++counter);
    // No database is selected here, since the one named does not exist yet.
    runSQL(serverDSN_, "", "CREATE DATABASE " + name_);
    if (applySchema)
        runSQL(serverDSN_, name_, readFile(std::filesystem::path(TAVRIN_SOURCE_DIR) / "db" / "his-test.sql"));
}

TestHISDatabase::~TestHISDatabase() {
    // An exception leaving a destructor would end the program.
    try {
        runSQL(serverDSN_, "", "DROP DATABASE IF EXISTS " + name_);
    } catch (...) {
        // The server may be gone already.
    }
}

std::optional<std::string> TestHISDatabase::sql(const std::string& statements) const {
    return runSQL(serverDSN_, name_, statements);
}

// The port is chosen once, so dsn() stays the same when the server is stopped and started again.
MySQLServer::MySQLServer() : port_(freePort()) {
    const std::filesystem::path data = dir_.path() / "data";
    // Installing a data folder takes seconds; the test run's clean copy of
    // one (scripts/test makes it) takes a fraction of that.
    const char* clean = std::getenv("TEST_MYSQL_DATADIR_TEMPLATE");
    if (clean != nullptr && *clean != '\0' && std::filesystem::is_directory(clean)) {
        // The server writes to its data folder, so it gets a copy and the template stays as it
        // was.
        std::filesystem::copy(clean, data, std::filesystem::copy_options::recursive);
    } else {
        // mariadbd refuses to run as root unless told so by --user=root.
        const std::string user = ::geteuid() == 0 ? "root" : std::getenv("USER") ? std::getenv("USER") : "nobody";
        // The "normal" method sets up root without a password, which is how dsn() logs in.
        const std::string install = "mariadb-install-db --no-defaults --user=" + user + " --datadir=" + data.string() +
                                    " --auth-root-authentication-method=normal --skip-test-db >/dev/null 2>&1";
        if (std::system(install.c_str()) != 0) throw std::runtime_error("mariadb-install-db failed");
    }
    start();
}

MySQLServer::~MySQLServer() { stop(); }

std::string MySQLServer::dsn() const { return "root@tcp(127.0.0.1:" + std::to_string(port_) + ")/"; }

void MySQLServer::start() {
    // A second start() while the server runs does nothing.
    if (pid_ > 0) return;
    const std::string user = ::geteuid() == 0 ? "root" : std::getenv("USER") ? std::getenv("USER") : "nobody";
    pid_ = ::fork();
    if (pid_ == 0) {
        const std::string datadir = "--datadir=" + (dir_.path() / "data").string();
        const std::string port = "--port=" + std::to_string(port_);
        const std::string socket = "--socket=" + (dir_.path() / "mysql.sock").string();
        const std::string pidFile = "--pid-file=" + (dir_.path() / "mysql.pid").string();
        const std::string userArg = "--user=" + user;
        const std::string log = (dir_.path() / "mariadb.log").string();
        // Opening with "w" empties the log on each start; standard error is then appended to the
        // same file.
        std::freopen(log.c_str(), "w", stdout);
        std::freopen(log.c_str(), "a", stderr);
        ::execlp("mariadbd", "mariadbd", "--no-defaults", userArg.c_str(), datadir.c_str(), port.c_str(),
                 "--bind-address=127.0.0.1", socket.c_str(), pidFile.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    // Up to 200 attempts with 50 ms between them, so about 10 seconds plus the time the attempts
    // take. A query shows that the server is ready for logins, which an open port alone would not.
    for (int i = 0; i < 200; ++i) {
        try {
            runSQL(dsn(), "", "SELECT 1");
            return;
        } catch (...) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    throw std::runtime_error("MariaDB did not start");
}

// SIGTERM asks for an orderly shutdown, and waitpid returns once the process is gone, so that a
// following start() finds the port and the data folder released. Setting the id to -1 makes a
// second stop() do nothing.
void MySQLServer::stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

}  // namespace tavrin::testing
