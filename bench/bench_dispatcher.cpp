// Dispatcher latency and throughput against a real PostgreSQL database.
//
//   bench_dispatcher TAVRINMIDDLE_BINARY DATABASE_URL [ORDERS [BURST...]]
//                    [--backlog=N] [--delays=MS[,MS...]]
//
// Serves as the FHIR server and the PACS itself (answering at once), starts
// tavrinmiddle on DATABASE_URL (the middleware schema must be applied and on
// the search path), then:
//   1. inserts ORDERS rows one at a time, 20 ms apart, and measures the time
//      from each INSERT's commit to the first FHIR request of that order
//      (p50, p99): the notification path on an idle listener;
//   2. for each BURST (default 300 and 5000), inserts that many rows in one
//      statement and measures how long until every one has its result:
//      orders per second from the first INSERT to the last result.
//   3. for each delay of --delays (default 5,20; none when --backlog=0), a
//      stand-in that answers every request after that many milliseconds
//      (requests overlap: each waits on a thread of its own), and a backlog
//      of --backlog orders (default 1000) inserted in one statement, drained
//      first by one fresh tavrinmiddle and then by two on the same database
//      (both claiming, as two instances in production): orders per second
//      of each, the ratio of two to one, and how each instance's rows were
//      claimed (notify or poll path).

#include <libpq-fe.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/context.hpp"
#include "common/http/client.hpp"
#include "common/http/server.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct Arrivals {
    std::mutex mu;
    std::condition_variable changed;
    std::map<std::string, Clock::time_point> first;  // accession number -> first request
};

// Answers every request after `delay`. A delayed answer waits on a worker
// thread of its own (the server's pool of up to 256), so that requests from
// several dispatchers overlap as they would at a real server; an immediate
// one is answered on the I/O thread.
tavrin::http::Router fakeFHIR(Arrivals& arrivals, std::chrono::milliseconds delay) {
    tavrin::http::Router router;
    router.fallback(
        [&arrivals, delay](const tavrin::http::Request& r) {
            if (delay.count() > 0) std::this_thread::sleep_for(delay);
            constexpr std::string_view kServiceRequest = "/fhir/ServiceRequest/";
            if (r.path.starts_with(kServiceRequest)) {
                const std::string accession = r.path.substr(kServiceRequest.size());
                {
                    std::lock_guard lock(arrivals.mu);
                    arrivals.first.emplace(accession, Clock::now());
                }
                arrivals.changed.notify_all();
                if (r.method == "GET")
                    return tavrin::http::Response::json(404, R"({"resourceType":"OperationOutcome"})");
            }
            if (r.method == "GET") return tavrin::http::Response::json(200, R"({"resourceType":"Bundle","total":0})");
            return tavrin::http::Response::json(201, "{}");
        },
        delay.count() > 0 ? tavrin::http::Router::Mode::Blocking : tavrin::http::Router::Mode::Inline);
    return router;
}

// The FHIR server and the PACS in one: their base address (FHIR under
// fhir/, the PACS under pacs/) and the first ServiceRequest request of each
// accession number.
class StandIn {
public:
    explicit StandIn(std::chrono::milliseconds delay) : server_(fakeFHIR(arrivals, delay), tavrin::log::Logger()) {
        if (!server_.listen("0")) {
            std::fprintf(stderr, "the stand-in cannot listen\n");
            std::exit(1);
        }
        serving_ = std::jthread([this] { server_.run(); });
    }
    ~StandIn() { server_.stop(); }
    StandIn(const StandIn&) = delete;
    StandIn& operator=(const StandIn&) = delete;

    std::string base() const { return "http://127.0.0.1:" + std::to_string(server_.port()) + "/"; }

    Arrivals arrivals;

private:
    tavrin::http::HTTPServer server_;
    std::jthread serving_;
};

PGconn* connect(const std::string& url) {
    PGconn* conn = PQconnectdb(url.c_str());
    if (PQstatus(conn) != CONNECTION_OK) {
        std::fprintf(stderr, "cannot connect: %s\n", PQerrorMessage(conn));
        std::exit(1);
    }
    return conn;
}

std::string scalar(PGconn* conn, const std::string& sql) {
    PGresult* r = PQexec(conn, sql.c_str());
    if (PQresultStatus(r) != PGRES_TUPLES_OK && PQresultStatus(r) != PGRES_COMMAND_OK) {
        std::fprintf(stderr, "SQL failed: %s\n", PQresultErrorMessage(r));
        std::exit(1);
    }
    std::string value = PQntuples(r) > 0 ? PQgetvalue(r, 0, 0) : "";
    PQclear(r);
    return value;
}

double percentile(std::vector<double> values, double p) {
    std::sort(values.begin(), values.end());
    const auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
    return values[index];
}

}  // namespace

// A loopback port nothing listens on at the moment.
unsigned short freePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), size);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    ::close(fd);
    return ntohs(address.sin_port);
}

// The dispatcher's counts an operator watches, from one scrape of /metrics.
void printCounters(const char* when, const std::string& scrape) {
    std::printf("/metrics %s:\n", when);
    std::istringstream lines(scrape);
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with("tavrinmiddle_dispatcher_") || line.starts_with("tavrinmiddle_database_reconnects")) {
            if (line.find("_total{") != std::string::npos || line.find("_total ") != std::string::npos) {
                std::printf("    %s\n", line.c_str());
            }
        }
    }
}

// promtool's verdict on a scrape.
std::string promtoolVerdict(const std::string& scrape) {
    char path[] = "/tmp/tavrin-bench-metrics.XXXXXX";
    const int fd = ::mkstemp(path);
    if (fd < 0) return "cannot write a temporary file";
    ::close(fd);
    std::ofstream(path) << scrape;
    FILE* pipe = ::popen(("promtool check metrics < " + std::string(path) + " 2>&1").c_str(), "r");
    std::string found;
    char buffer[512];
    while (pipe && std::fgets(buffer, sizeof buffer, pipe)) found += buffer;
    const int status = pipe ? ::pclose(pipe) : -1;
    ::unlink(path);
    return status == 0 ? "accepted" + (found.empty() ? "" : " (" + found + ")") : "REFUSED: " + found;
}

// The value of the sample `name` (with its labels, as scraped) in a scrape;
// 0 when it is not there.
double sampleValue(const std::string& scrape, const std::string& name) {
    std::istringstream lines(scrape);
    for (std::string line; std::getline(lines, line);) {
        if (line.size() > name.size() && line.starts_with(name) && line[name.size()] == ' ') {
            return std::strtod(line.c_str() + name.size() + 1, nullptr);
        }
    }
    return 0;
}

// The dispatcher under test, started in a directory of its own with its log
// in a file there, its /metrics on a health port of its own; pid 0 when it
// could not be started.
struct Dispatcher {
    pid_t pid = 0;
    std::string logPath;
    unsigned short healthPort = 0;

    std::string scrape(const tavrin::http::HTTPClient& client) const {
        auto reply = client.perform(
            tavrin::http::ClientRequest{"GET", "http://127.0.0.1:" + std::to_string(healthPort) + "/metrics", {}, {}},
            tavrin::Context());
        return reply ? reply->body : std::string();
    }

    void stop() const {
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
    }
};

Dispatcher startDispatcher(const std::string& binary, const std::string& database, const std::string& base) {
    char dir[] = "/tmp/tavrin-bench-dispatcher.XXXXXX";
    if (::mkdtemp(dir) == nullptr) return {};
    Dispatcher started{0, std::string(dir) + "/tavrinmiddle.log", freePort()};
    {
        std::ofstream config(std::string(dir) + "/config.env");
        config << "POSTGREST_URL=mock://postgrest/\nPOSTGREST_ANONKEY=k\nX_ID=bench\nX_KEY=bench\n"
               << "API_PORT=0\nHEALTH_SERVER_PORT=" << started.healthPort << "\nDB_HOST=" << database
               << "\nFHIR_URL=" << base << "fhir/\n"
               << "DCM4CHEE_PATIENTS_URL=" << base << "pacs/patients\n";
    }
    started.pid = ::fork();
    if (started.pid == 0) {
        if (::chdir(dir) != 0) ::_exit(126);
        FILE* out = std::freopen(started.logPath.c_str(), "w", stdout);
        (void)out;
        ::execl(binary.c_str(), binary.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    return started;
}

// Ready when `listeners` listeners have both channels.
void awaitListeners(PGconn* conn, int listeners) {
    for (int i = 0; i < 200; ++i) {
        if (std::stoi(scalar(
                conn, "SELECT count(*) FROM pg_stat_activity WHERE query LIKE 'LISTEN \"examLocation\"'")) >= listeners)
            break;
        std::this_thread::sleep_for(50ms);
    }
    std::this_thread::sleep_for(500ms);
}

// Inserts `orders` rows one at a time and returns, for each that arrived, the
// milliseconds from its INSERT's commit to its first FHIR request.
std::vector<double> measureLatencies(PGconn* conn, Arrivals& arrivals, int orders) {
    std::vector<double> latencies;
    for (int i = 0; i < orders; ++i) {
        const std::string accession = "LAT-" + std::to_string(i);
        scalar(conn,
               "INSERT INTO examorder (patient_id, order_control, accession_number, study_name, modality) "
               "VALUES ('MRN-" +
                   std::to_string(i) + "', 'NW', '" + accession + "', 'CT', 'CT')");
        const auto committed = Clock::now();
        std::unique_lock lock(arrivals.mu);
        if (!arrivals.changed.wait_for(lock, 10s, [&] { return arrivals.first.count(accession) > 0; })) {
            std::fprintf(stderr, "order %s never reached the FHIR server\n", accession.c_str());
            continue;
        }
        latencies.push_back(std::chrono::duration<double, std::milli>(arrivals.first[accession] - committed).count());
        lock.unlock();
        std::this_thread::sleep_for(20ms);  // the listener is idle again
    }
    return latencies;
}

// Inserts `orders` new orders (accession numbers `prefix` and a number, each
// for a patient of its own) in one statement and waits until every one has
// its result; `during` is called once while they are under way. Returns the
// seconds from the INSERT to the last result.
double insertAndDrain(PGconn* conn, const std::string& prefix, int orders, const std::function<void()>& during = {}) {
    const auto start = Clock::now();
    // The ids of the orders, so that watching them costs a key range scan,
    // not a scan of the whole table every few milliseconds.
    const std::string range =
        scalar(conn,
               "WITH added AS (INSERT INTO examorder (patient_id, order_control, accession_number, study_name, "
               "modality) SELECT 'MRN-" +
                   prefix + "' || n, 'NW', '" + prefix +
                   "' || n, 'CT', 'CT' FROM "
                   "generate_series(1, " +
                   std::to_string(orders) +
                   ") AS n RETURNING id) "
                   "SELECT min(id) || ' AND ' || max(id) FROM added");
    bool calledDuring = !during;
    while (scalar(conn, "SELECT count(*) FROM examorder WHERE id BETWEEN " + range + " AND result <> 1") != "0") {
        if (Clock::now() - start > 600s) break;
        if (!calledDuring && Clock::now() - start > 300ms) {
            during();
            calledDuring = true;
        }
        std::this_thread::sleep_for(20ms);
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
}

struct BurstFigure {
    int orders;
    double seconds;
};

// Each burst in one statement, one after the other; `duringLast` is called
// once while the last burst is under way.
std::vector<BurstFigure> runBursts(PGconn* conn, const std::vector<int>& bursts,
                                   const std::function<void()>& duringLast) {
    std::vector<BurstFigure> figures;
    for (std::size_t b = 0; b < bursts.size(); ++b) {
        const double seconds = insertAndDrain(conn, "BURST" + std::to_string(b) + "-", bursts[b],
                                              b + 1 == bursts.size() ? duringLast : std::function<void()>());
        figures.push_back({bursts[b], seconds});
    }
    return figures;
}

void printFigures(const std::vector<double>& latencies, const std::vector<BurstFigure>& figures) {
    std::printf("INSERT -> first FHIR request, %zu orders on an idle listener: p50 %.2f ms, p99 %.2f ms, max %.2f ms\n",
                latencies.size(), percentile(latencies, 0.5), percentile(latencies, 0.99),
                *std::max_element(latencies.begin(), latencies.end()));
    for (const BurstFigure& f : figures) {
        std::printf("%d orders inserted at once: all delivered in %.2f s (%.0f orders/s)\n", f.orders, f.seconds,
                    f.orders / f.seconds);
    }
}

// One backlog drained by a number of dispatchers: the time, and per
// dispatcher the orders its two paths claimed and its poll passes.
struct BacklogFigure {
    std::size_t dispatchers;
    double seconds;
    struct Share {
        double notify, poll, passes;
    };
    std::vector<Share> shares;
};

constexpr const char* kClaimedByNotify =
    R"(tavrinmiddle_dispatcher_rows_claimed_total{path="notify",table="examorder"})";
constexpr const char* kClaimedByPoll = R"(tavrinmiddle_dispatcher_rows_claimed_total{path="poll",table="examorder"})";
constexpr const char* kPollPasses = "tavrinmiddle_dispatcher_poll_passes_total";

BacklogFigure drainBacklog(PGconn* conn, const std::vector<Dispatcher>& dispatchers, const std::string& prefix,
                           int orders) {
    tavrin::http::HTTPClient scraper;
    std::vector<std::string> before;
    for (const Dispatcher& d : dispatchers) before.push_back(d.scrape(scraper));
    BacklogFigure figure{dispatchers.size(), insertAndDrain(conn, prefix, orders), {}};
    for (std::size_t i = 0; i < dispatchers.size(); ++i) {
        const std::string after = dispatchers[i].scrape(scraper);
        const auto delta = [&](const char* name) { return sampleValue(after, name) - sampleValue(before[i], name); };
        figure.shares.push_back({delta(kClaimedByNotify), delta(kClaimedByPoll), delta(kPollPasses)});
    }
    return figure;
}

void printBacklog(std::chrono::milliseconds delay, int orders, const BacklogFigure& one, const BacklogFigure& two) {
    std::printf("Backlog of %d orders, every FHIR and PACS request answered after %lld ms:\n", orders,
                static_cast<long long>(delay.count()));
    for (const BacklogFigure* f : {&one, &two}) {
        std::printf("    %zu dispatcher%s: all delivered in %.2f s (%.1f orders/s)\n", f->dispatchers,
                    f->dispatchers == 1 ? " " : "s", f->seconds, orders / f->seconds);
        for (std::size_t i = 0; i < f->shares.size(); ++i) {
            const BacklogFigure::Share& s = f->shares[i];
            std::printf("        instance %zu: claimed %.0f (notify %.0f, poll %.0f) in %.0f poll passes\n", i + 1,
                        s.notify + s.poll, s.notify, s.poll, s.passes);
        }
    }
    std::printf("    two dispatchers / one: %.2f\n", one.seconds / two.seconds);
}

// The backlog cases of one delay: a stand-in answering after `delay`, one
// fresh dispatcher on it, then a second one beside it.
void runBacklogCases(const std::string& binary, const std::string& database, PGconn* conn,
                     std::chrono::milliseconds delay, int orders) {
    StandIn peer(delay);
    const std::string prefix = "BACKLOG" + std::to_string(delay.count()) + "-";
    std::vector<Dispatcher> dispatchers{startDispatcher(binary, database, peer.base())};
    awaitListeners(conn, 1);
    const BacklogFigure one = drainBacklog(conn, dispatchers, prefix + "ONE-", orders);
    dispatchers.push_back(startDispatcher(binary, database, peer.base()));
    awaitListeners(conn, 2);
    const BacklogFigure two = drainBacklog(conn, dispatchers, prefix + "TWO-", orders);
    for (const Dispatcher& d : dispatchers) d.stop();
    printBacklog(delay, orders, one, two);
    std::fflush(stdout);
}

struct Settings {
    int orders = 200;
    std::vector<int> bursts;
    int backlog = 1000;
    std::vector<std::chrono::milliseconds> delays{5ms, 20ms};
};

Settings parseSettings(int argc, char** argv) {
    Settings s;
    std::vector<int> positional;
    for (int i = 3; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.starts_with("--backlog=")) {
            s.backlog = std::atoi(arg.c_str() + 10);
        } else if (arg.starts_with("--delays=")) {
            s.delays.clear();
            std::istringstream list(arg.substr(9));
            for (std::string ms; std::getline(list, ms, ',');) s.delays.emplace_back(std::atoi(ms.c_str()));
        } else {
            positional.push_back(std::atoi(arg.c_str()));
        }
    }
    if (!positional.empty()) s.orders = positional.front();
    s.bursts.assign(positional.begin() + (positional.empty() ? 0 : 1), positional.end());
    if (s.bursts.empty()) s.bursts = {300, 5000};
    return s;
}

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr,
                     "usage: bench_dispatcher TAVRINMIDDLE_BINARY DATABASE_URL [ORDERS [BURST...]] [--backlog=N] "
                     "[--delays=MS[,MS...]]\n");
        return 2;
    }
    const std::string binary = argv[1];
    const std::string database = argv[2];
    const Settings settings = parseSettings(argc, argv);
    std::signal(SIGPIPE, SIG_IGN);

    auto fhir = std::make_unique<StandIn>(0ms);
    tavrin::http::HTTPClient scraper;
    const Dispatcher dispatcher = startDispatcher(binary, database, fhir->base());
    if (dispatcher.pid <= 0) return 1;
    PGconn* conn = connect(database);
    awaitListeners(conn, 1);
    const std::vector<double> latencies = measureLatencies(conn, fhir->arrivals, settings.orders);
    const std::string afterLatency = dispatcher.scrape(scraper);
    std::string duringBurst;
    const std::vector<BurstFigure> figures =
        runBursts(conn, settings.bursts, [&] { duringBurst = dispatcher.scrape(scraper); });
    const std::string afterBursts = dispatcher.scrape(scraper);
    dispatcher.stop();
    fhir.reset();

    if (latencies.empty()) return 1;
    printFigures(latencies, figures);
    printCounters("after the latency orders", afterLatency);
    printCounters("during the last burst", duringBurst);
    printCounters("after the bursts", afterBursts);
    std::printf("promtool check metrics: %s\n", promtoolVerdict(afterBursts).c_str());
    std::printf("dispatcher log: %s\n", dispatcher.logPath.c_str());
    std::fflush(stdout);

    if (settings.backlog > 0) {
        for (const auto delay : settings.delays) runBacklogCases(binary, database, conn, delay, settings.backlog);
    }
    PQfinish(conn);
    return 0;
}
