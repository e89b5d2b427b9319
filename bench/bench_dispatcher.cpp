// Dispatcher latency and throughput against a real PostgreSQL database.
//
//   bench_dispatcher TAVRINMIDDLE_BINARY DATABASE_URL [ORDERS [BURST...]]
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

#include <libpq-fe.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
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

tavrin::http::Router fakeFHIR(Arrivals& arrivals) {
    tavrin::http::Router router;
    router.fallback([&arrivals](const tavrin::http::Request& r) {
        constexpr std::string_view kServiceRequest = "/fhir/ServiceRequest/";
        if (r.path.starts_with(kServiceRequest)) {
            const std::string accession = r.path.substr(kServiceRequest.size());
            {
                std::lock_guard lock(arrivals.mu);
                arrivals.first.emplace(accession, Clock::now());
            }
            arrivals.changed.notify_all();
            if (r.method == "GET") return tavrin::http::Response::json(404, R"({"resourceType":"OperationOutcome"})");
        }
        if (r.method == "GET") return tavrin::http::Response::json(200, R"({"resourceType":"Bundle","total":0})");
        return tavrin::http::Response::json(201, "{}");
    });
    return router;
}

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

// The dispatcher under test, started in a directory of its own with its log
// in a file there; pid 0 when it could not be started.
struct Dispatcher {
    pid_t pid = 0;
    std::string logPath;
};

Dispatcher startDispatcher(const std::string& binary, const std::string& database, const std::string& base,
                           unsigned short healthPort) {
    char dir[] = "/tmp/tavrin-bench-dispatcher.XXXXXX";
    if (::mkdtemp(dir) == nullptr) return {};
    {
        std::ofstream config(std::string(dir) + "/config.env");
        config << "POSTGREST_URL=mock://postgrest/\nPOSTGREST_ANONKEY=k\nX_ID=bench\nX_KEY=bench\n"
               << "API_PORT=0\nHEALTH_SERVER_PORT=" << healthPort << "\nDB_HOST=" << database << "\nFHIR_URL=" << base
               << "fhir/\n"
               << "DCM4CHEE_PATIENTS_URL=" << base << "pacs/patients\n";
    }
    Dispatcher started{0, std::string(dir) + "/tavrinmiddle.log"};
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

// Ready when the listener has both channels.
void awaitListener(PGconn* conn) {
    for (int i = 0; i < 200; ++i) {
        if (scalar(conn, "SELECT count(*) FROM pg_stat_activity WHERE query LIKE 'LISTEN \"examLocation\"'") != "0")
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

struct BurstFigure {
    int orders;
    double seconds;
};

// Inserts each burst in one statement and waits until every row of it has its
// result; `duringLast` is called once while the last burst is under way.
std::vector<BurstFigure> runBursts(PGconn* conn, const std::vector<int>& bursts,
                                   const std::function<void()>& duringLast) {
    std::vector<BurstFigure> figures;
    bool calledDuringLast = false;
    for (std::size_t b = 0; b < bursts.size(); ++b) {
        const std::string prefix = "BURST" + std::to_string(b) + "-";
        const auto burstStart = Clock::now();
        // The ids of the burst, so that watching it costs a key range scan,
        // not a scan of the whole table every few milliseconds.
        const std::string range =
            scalar(conn,
                   "WITH added AS (INSERT INTO examorder (patient_id, order_control, accession_number, study_name, "
                   "modality) SELECT 'MRN-" +
                       prefix + "' || n, 'NW', '" + prefix +
                       "' || n, 'CT', 'CT' FROM "
                       "generate_series(1, " +
                       std::to_string(bursts[b]) +
                       ") AS n RETURNING id) "
                       "SELECT min(id) || ' AND ' || max(id) FROM added");
        while (scalar(conn, "SELECT count(*) FROM examorder WHERE id BETWEEN " + range + " AND result <> 1") != "0") {
            if (Clock::now() - burstStart > 600s) break;
            if (b + 1 == bursts.size() && !calledDuringLast && Clock::now() - burstStart > 300ms) {
                duringLast();
                calledDuringLast = true;
            }
            std::this_thread::sleep_for(20ms);
        }
        figures.push_back({bursts[b], std::chrono::duration<double>(Clock::now() - burstStart).count()});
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

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: bench_dispatcher TAVRINMIDDLE_BINARY DATABASE_URL [ORDERS [BURST...]]\n");
        return 2;
    }
    const std::string binary = argv[1];
    const std::string database = argv[2];
    const int orders = argc > 3 ? std::atoi(argv[3]) : 200;
    std::vector<int> bursts;
    for (int i = 4; i < argc; ++i) bursts.push_back(std::atoi(argv[i]));
    if (bursts.empty()) bursts = {300, 5000};
    std::signal(SIGPIPE, SIG_IGN);

    Arrivals arrivals;
    tavrin::http::HTTPServer fhir(fakeFHIR(arrivals), tavrin::log::Logger());
    if (!fhir.listen("0")) return 1;
    std::jthread serving([&] { fhir.run(); });
    const std::string base = "http://127.0.0.1:" + std::to_string(fhir.port()) + "/";
    // The health listener of its own, where /metrics is scraped.
    const unsigned short healthPort = freePort();
    tavrin::http::HTTPClient scraper;
    const auto scrape = [&] {
        auto reply = scraper.perform(
            tavrin::http::ClientRequest{"GET", "http://127.0.0.1:" + std::to_string(healthPort) + "/metrics", {}, {}},
            tavrin::Context());
        return reply ? reply->body : std::string();
    };

    const Dispatcher dispatcher = startDispatcher(binary, database, base, healthPort);
    if (dispatcher.pid <= 0) return 1;
    PGconn* conn = connect(database);
    awaitListener(conn);
    const std::vector<double> latencies = measureLatencies(conn, arrivals, orders);
    const std::string afterLatency = scrape();
    std::string duringBurst;
    const std::vector<BurstFigure> figures = runBursts(conn, bursts, [&] { duringBurst = scrape(); });
    const std::string afterBursts = scrape();
    ::kill(dispatcher.pid, SIGTERM);
    ::waitpid(dispatcher.pid, nullptr, 0);
    PQfinish(conn);
    fhir.stop();

    if (latencies.empty()) return 1;
    printFigures(latencies, figures);
    printCounters("after the latency orders", afterLatency);
    printCounters("during the last burst", duringBurst);
    printCounters("after the bursts", afterBursts);
    std::printf("promtool check metrics: %s\n", promtoolVerdict(afterBursts).c_str());
    std::printf("dispatcher log: %s\n", dispatcher.logPath.c_str());
    return 0;
}
