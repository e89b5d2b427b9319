/*
 * Runs a pgbouncer process in front of a test server on loopback. The constructor writes the
 * configuration and user list first, because the pooler reads them as it starts, then launches it
 * and returns once its port accepts connections. Only the port is taken from the server URL. The
 * process's stderr serves as the log, both for the startup error and for logCount().
 */
#include "tests/support/pgbouncer.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "tests/support/http_client.hpp"

namespace tavrin::testing {

namespace {

constexpr const char* kPgBouncer = "/usr/sbin/pgbouncer";
// Switches to the postgres user and then becomes the pooler (no process in
// between, so that killing the child kills the pooler).
constexpr const char* kSetPriv = "/usr/bin/setpriv";

// The port of a postgresql://user@host:port/… address.
std::string serverPortOf(const std::string& url) {
    const auto at = url.find('@');
    const auto colon = url.find(':', at == std::string::npos ? url.find("://") + 3 : at);
    const auto slash = url.find('/', colon);
    return url.substr(colon + 1, slash - colon - 1);
}

std::string configuration(const std::filesystem::path& dir, const std::string& serverPort, unsigned short port,
                          PoolMode mode) {
    std::ostringstream ini;
    // The "*" entry forwards any database name unchanged, so databases created after the pooler
    // started are reachable too. The empty unix_socket_dir leaves TCP as the only way in.
    ini << "[databases]\n"
        << "* = host=127.0.0.1 port=" << serverPort << "\n"
        << "[pgbouncer]\n"
        << "listen_addr = 127.0.0.1\n"
        << "listen_port = " << port << "\n"
        << "unix_socket_dir =\n"
        << "auth_type = trust\n"
        << "auth_file = " << (dir / "userlist.txt").string() << "\n"
        << "pool_mode = " << (mode == PoolMode::Session ? "session" : "transaction") << "\n"
        << "max_client_conn = 200\n"
        << "default_pool_size = 20\n"
        << "log_connections = 0\n"
        << "log_disconnections = 0\n";
    return ini.str();
}

bool accepts(unsigned short port) {
    // A completed connect is enough to show that the pooler listens; the connection is closed
    // without sending anything.
    const int fd = connectToLoopback(port);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

}  // namespace

bool pgBouncerInstalled() { return ::access(kPgBouncer, X_OK) == 0; }

PgBouncer::PgBouncer(const std::string& serverURL, PoolMode mode) : port_(freePort()) {
    const std::filesystem::path ini =
        dir_.write("pgbouncer.ini", configuration(dir_.path(), serverPortOf(serverURL), port_, mode));
    // Under auth_type trust no password is checked, but pgbouncer still requires the user name to
    // be listed in auth_file.
    dir_.write("userlist.txt", "\"postgres\" \"\"\n");
    // The pooler reads its files as the user it runs as.
    ::chmod(dir_.path().c_str(), 0755);
    for (const char* name : {"pgbouncer.ini", "userlist.txt"}) ::chmod((dir_.path() / name).c_str(), 0644);

    // pgbouncer refuses to run as root, so under root it is launched through setpriv with the ids
    // of the postgres user. setpriv wants an explicit choice about supplementary groups when the
    // group id changes, hence --clear-groups.
    if (::geteuid() == 0) {
        const passwd* postgres = ::getpwnam("postgres");
        if (postgres == nullptr) throw std::runtime_error("no postgres user to run pgbouncer as");
        process_ =
            std::make_unique<ChildProcess>(kSetPriv, dir_.path(), std::map<std::string, std::string>{},
                                           std::vector<std::string>{"--reuid=" + std::to_string(postgres->pw_uid),
                                                                    "--regid=" + std::to_string(postgres->pw_gid),
                                                                    "--clear-groups", kPgBouncer, ini.string()});
    } else {
        process_ = std::make_unique<ChildProcess>(kPgBouncer, dir_.path(), std::map<std::string, std::string>{},
                                                  std::vector<std::string>{ini.string()});
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!accepts(port_)) {
        // Checking for an exit as well ends the wait at once when the pooler dies early, for
        // example over a bad configuration, instead of after the full ten seconds.
        if (process_->waitExit(std::chrono::milliseconds(0)) || std::chrono::steady_clock::now() >= until) {
            throw std::runtime_error("pgbouncer did not start: " + log());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

PgBouncer::~PgBouncer() = default;

std::string PgBouncer::log() const { return process_->stderrText(); }

long PgBouncer::logCount(const std::string& text) const {
    std::istringstream lines(log());
    long n = 0;
    // Adds one for each line that contains the text, so two occurrences in the same line count
    // once.
    for (std::string line; std::getline(lines, line);) n += line.find(text) != std::string::npos;
    return n;
}

}  // namespace tavrin::testing
