// Sync service cycle time against a real middleware database (PostgreSQL) and
// a real HIS database (MariaDB).
//
//   bench_sync TAVRINMIDDLE_CUSTOM_BINARY DATABASE_URL HIS_DSN LOG_DIR [ROUNDS]
//
// DATABASE_URL is the middleware database (db/middleware.sql applied), HIS_DSN
// the HIS database in the driver form "root@tcp(127.0.0.1:PORT)/his" (the
// tables of db/his-test.sql, root without a password). The service's log of
// each case is kept in LOG_DIR (sync-case1.log, sync-case2.log); its level is
// LOG_LEVEL from the environment, "info" by default. bench_sync serves as
// the report verification service itself, then:
//   1. starts tavrinmiddle-custom with every handler on (HIS report writer,
//      HIS order writer with staff from the database, verification) and, for
//      each of ROUNDS rounds, lets it take 100 final reports and 100 "SN"
//      orders that each have everything a successful sync needs; the time is
//      read from the service's own log lines, from "processing exam reports"
//      (or "... orders") to the last success line of that kind;
//   2. starts it again with the verification only, against a verification
//      service that refuses everything (500), and measures what a few
//      reports cost with their retry batches and the pause between them.
// Every row must end with the expected result; otherwise a warning is printed
// and the exit status is 1.

#include <libpq-fe.h>
#include <mysql.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/http/server.hpp"
#include "common/mysql/dsn.hpp"
#include "custom/log_lines.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using JSON = nlohmann::json;

constexpr int kBatch = 100;  // rows of each kind per round: one claim's worth
constexpr int kRefusedReports = 3;
constexpr const char* kOperatorName = R"([{"use":"official","given":["Sari","Dewi"],"family":"Lestari"}])";
constexpr const char* kStudyCode = "RAD-1";

const std::string kProcessingReports{tavrin::logline::kReportBatchStarting};
const std::string kProcessingOrders{tavrin::logline::kOrderBatchStarting};
const std::string kReportSynced{tavrin::logline::kReportSynced};
const std::string kOrderSynced{tavrin::logline::kOrderSynced};
const std::string kReportFailed{tavrin::logline::kReportCustomerSyncFailed};

// --- middleware database ---------------------------------------------------

class Postgres {
public:
    explicit Postgres(const std::string& url) : conn_(PQconnectdb(url.c_str())) {
        if (PQstatus(conn_) != CONNECTION_OK)
            throw std::runtime_error(fmt::format("PostgreSQL: {}", PQerrorMessage(conn_)));
    }
    ~Postgres() { PQfinish(conn_); }
    Postgres(const Postgres&) = delete;
    Postgres& operator=(const Postgres&) = delete;

    // Runs the statements; returns the first column of the last result's first row.
    std::string sql(const std::string& statements) const {
        PGresult* r = PQexec(conn_, statements.c_str());
        const auto status = PQresultStatus(r);
        if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) {
            const std::string err = PQresultErrorMessage(r);
            PQclear(r);
            throw std::runtime_error("PostgreSQL: " + err);
        }
        std::string value = PQntuples(r) > 0 ? PQgetvalue(r, 0, 0) : "";
        PQclear(r);
        return value;
    }
    long count(const std::string& query) const { return std::stol(sql(query)); }

private:
    PGconn* conn_;
};

// --- HIS database ------------------------------------------------------------

class Mariadb {
public:
    // "user@tcp(host:port)/dbname"
    explicit Mariadb(const std::string& dsn) : conn_(mysql_init(nullptr)) {
        const auto address = tavrin::mysql::parseDSN(dsn);
        if (!address || !address->unixSocket.empty() || address->database.empty()) {
            throw std::runtime_error("HIS_DSN must read user@tcp(host:port)/dbname: " + dsn);
        }
        const unsigned tcp = MYSQL_PROTOCOL_TCP;
        mysql_optionsv(conn_, MYSQL_OPT_PROTOCOL, &tcp);
        if (mysql_real_connect(conn_, address->host.c_str(), address->user.c_str(), address->password.c_str(),
                               address->database.c_str(), address->port, nullptr, CLIENT_MULTI_STATEMENTS) == nullptr) {
            const std::string err = mysql_error(conn_);
            mysql_close(conn_);
            throw std::runtime_error("MariaDB: " + err);
        }
    }
    ~Mariadb() { mysql_close(conn_); }
    Mariadb(const Mariadb&) = delete;
    Mariadb& operator=(const Mariadb&) = delete;

    // Runs the statements; returns the first column of the first row any of them produced.
    std::string sql(const std::string& statements) const {
        if (mysql_real_query(conn_, statements.data(), statements.size()) != 0) {
            throw std::runtime_error(fmt::format("MariaDB: {}", mysql_error(conn_)));
        }
        std::optional<std::string> first;
        while (true) {
            if (MYSQL_RES* res = mysql_store_result(conn_)) {
                if (MYSQL_ROW row = mysql_fetch_row(res); row != nullptr && !first && row[0] != nullptr) first = row[0];
                mysql_free_result(res);
            }
            const int next = mysql_next_result(conn_);
            if (next > 0) throw std::runtime_error(fmt::format("MariaDB: {}", mysql_error(conn_)));
            if (next < 0) break;
        }
        return first.value_or("");
    }
    long count(const std::string& query) const { return std::stol(sql(query)); }

    // Statements prepared and connection checks (pings) the server has
    // answered so far, counted for all sessions.
    std::pair<long, long> statementsAndPings() const {
        return {count("SELECT variable_value FROM information_schema.global_status "
                      "WHERE variable_name = 'COM_STMT_PREPARE'"),
                count("SELECT variable_value FROM information_schema.global_status "
                      "WHERE variable_name = 'COM_ADMIN_COMMANDS'")};
    }

private:
    MYSQL* conn_;
};

// --- the verification service ------------------------------------------------

struct Verifier {
    std::atomic<unsigned> status{201};
    std::atomic<long> requests{0};
};

tavrin::http::Router verificationService(Verifier& verifier) {
    tavrin::http::Router router;
    router.fallback([&verifier](const tavrin::http::Request&) {
        verifier.requests.fetch_add(1);
        const unsigned status = verifier.status.load();
        return tavrin::http::Response::json(status,
                                            status < 300 ? R"({"status":"verified"})" : R"({"error":"refused"})");
    });
    return router;
}

// --- the service under test ---------------------------------------------------

// A log line's "time" (RFC 3339 with nanoseconds and an offset) as seconds since the epoch.
double epochSeconds(const std::string& text) {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, consumed = 0;
    if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &year, &month, &day, &hour, &minute, &second,
                    &consumed) != 6) {
        throw std::runtime_error("unreadable log time: " + text);
    }
    std::size_t pos = static_cast<std::size_t>(consumed);
    double fraction = 0;
    if (pos < text.size() && text[pos] == '.') {
        double scale = 0.1;
        for (++pos; pos < text.size() && std::isdigit(static_cast<unsigned char>(text[pos])); ++pos, scale /= 10) {
            fraction += (text[pos] - '0') * scale;
        }
    }
    int offset = 0;
    if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
        int oh = 0, om = 0;
        std::sscanf(text.c_str() + pos + 1, "%2d:%2d", &oh, &om);
        offset = (text[pos] == '-' ? -1 : 1) * (oh * 3600 + om * 60);
    }
    const auto days = std::chrono::sys_days{std::chrono::year{year} / month / day}.time_since_epoch().count();
    return static_cast<double>(days) * 86400 + hour * 3600 + minute * 60 + second - offset + fraction;
}

class Service {
public:
    // Runs in a temporary folder of its own holding config.env; its standard
    // output goes to `logPath`.
    Service(const std::string& binary, const std::map<std::string, std::string>& settings, std::string logPath)
        : logPath_(std::move(logPath)) {
        char dir[] = "/tmp/tavrin-bench-sync.XXXXXX";
        if (::mkdtemp(dir) == nullptr) throw std::runtime_error("mkdtemp failed");
        dir_ = dir;
        {
            std::ofstream config(dir_ + "/config.env");
            for (const auto& [key, value] : settings) config << key << '=' << value << '\n';
        }
        // Emptied here, before the child runs, so that nothing of an earlier run is read as this one's.
        std::ofstream(logPath_, std::ios::trunc).close();
        pid_ = ::fork();
        if (pid_ == 0) {
            // The file decides: nothing of the bench's own environment overrides it.
            for (const auto& entry : settings) ::unsetenv(entry.first.c_str());
            if (::chdir(dir_.c_str()) != 0) ::_exit(126);
            if (std::freopen(logPath_.c_str(), "a", stdout) == nullptr) ::_exit(126);
            ::execl(binary.c_str(), binary.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        if (pid_ < 0) throw std::runtime_error("fork failed");
    }
    ~Service() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    const std::string& logPath() const { return logPath_; }

    // Reads the lines completed since the last call, each parsed once, and
    // returns every line since the last mark().
    const std::vector<JSON>& lines() {
        std::ifstream in(logPath_, std::ios::binary);
        in.seekg(static_cast<std::streamoff>(read_));
        std::string line;
        while (std::getline(in, line)) {
            if (in.eof()) break;  // a line still being written
            read_ += line.size() + 1;
            JSON parsed = JSON::parse(line, nullptr, false);
            if (!parsed.is_discarded()) lines_.push_back(std::move(parsed));
        }
        return lines_;
    }
    // Forgets the lines read so far: lines() starts again from here.
    void mark() {
        lines();
        lines_.clear();
    }

    // User plus system CPU time the service has used so far.
    double cpuSeconds() const {
        std::ifstream in("/proc/" + std::to_string(pid_) + "/stat");
        std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // Fields after the command name (which may hold spaces): state is field 3, utime 14, stime 15.
        std::istringstream rest(stat.substr(stat.rfind(')') + 2));
        std::string field;
        double ticks = 0;
        for (int n = 3; n <= 15 && rest >> field; ++n) {
            if (n >= 14) ticks += std::stod(field);
        }
        return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
    }

    bool running() {
        if (pid_ <= 0) return false;
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return false;
        }
        return true;
    }

    void waitForMessage(const std::string& msg, std::chrono::seconds limit) {
        const auto deadline = Clock::now() + limit;
        while (Clock::now() < deadline) {
            for (const JSON& line : lines()) {
                if (line.value("msg", "") == msg) return;
            }
            if (!running()) break;
            std::this_thread::sleep_for(20ms);
        }
        throw std::runtime_error(fmt::format("tavrinmiddle-custom never logged \"{}\"; see {}", msg, logPath_));
    }

    // SIGTERM, then the exit status (SIGKILL after `limit`).
    int stop(std::chrono::seconds limit, double& seconds) {
        const auto start = Clock::now();
        ::kill(pid_, SIGTERM);
        while (running()) {
            if (Clock::now() - start > limit) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, nullptr, 0);
                pid_ = -1;
                exitStatus_ = -1;
                break;
            }
            std::this_thread::sleep_for(10ms);
        }
        seconds = std::chrono::duration<double>(Clock::now() - start).count();
        return exitStatus_;
    }

private:
    std::string dir_;
    std::string logPath_;
    std::size_t read_ = 0;  // bytes of the log read so far
    std::vector<JSON> lines_;
    pid_t pid_ = -1;
    int exitStatus_ = -1;
};

// --- the rows the service is to take ---------------------------------------------

// `count` exams whose accession numbers are `prefix`1 … `prefix`count, with
// everything both databases need for them: the HIS's own NW order with the
// HIS keys, the staff of the exam, the HIS request (and, for orders, the
// order service row). The work rows themselves come separately.
std::string middlewareExams(const std::string& prefix, int count) {
    const std::string exams =
        fmt::format("(SELECT '{}' || n AS acc FROM generate_series(1, {}) AS n) AS e", prefix, count);
    return fmt::format(
        "INSERT INTO middleware.examorder (patient_id, order_control, modality, accession_number, field1, field2, "
        "study_code, issuer, if_flag, result) SELECT 'P-' || acc, 'NW', 'CR', acc, 'RW-' || acc, 'OR-' || acc, '{1}', "
        "'H', 1, 1 FROM {0};"
        "INSERT INTO middleware.practitioner (id, optional_1, name) SELECT 'OP-' || acc, 'NIP-' || acc, '{2}' FROM {0} "
        "UNION ALL SELECT 'DR-' || acc, 'KD-' || acc, NULL FROM {0};"
        "INSERT INTO middleware.procedure (id, \"performer.actor\") SELECT acc, jsonb_build_array(jsonb_build_object("
        "'reference', 'Practitioner/OP-' || acc, 'display', 'Operator')) FROM {0};"
        "INSERT INTO middleware.\"diagnosticReport\" (id, performer) SELECT acc, 'DR-' || acc FROM {0};",
        exams, kStudyCode, kOperatorName);
}

std::string hisExams(const std::string& prefix, int count, bool orderService) {
    std::string requests =
        "INSERT INTO permintaan_radiologi (noorder, no_rawat, tgl_permintaan, jam_permintaan, jam_sampel, "
        "dokter_perujuk, status) VALUES ";
    std::string services = "INSERT INTO order_service_rad (noorder) VALUES ";
    for (int n = 1; n <= count; ++n) {
        const std::string acc = prefix + std::to_string(n);
        const char* comma = n > 1 ? ", " : "";
        requests += fmt::format("{}('OR-{}', 'RW-{}', '2024-03-09', '09:00:00', '00:00:00', 'D-REF', 'ralan')", comma,
                                acc, acc);
        services += fmt::format("{}('OR-{}')", comma, acc);
    }
    return requests + ";" + (orderService ? services + ";" : "");
}

std::string waitingReports(const std::string& prefix, int count) {
    return fmt::format(
        "INSERT INTO middleware.examreport (accession_number, confirm_date_time, report, report_status, issuer, "
        "if_flag) "
        "SELECT '{}' || n, '2024-03-09 10:15:00', 'Cor dan pulmo dalam batas normal.', 'C', 'P', 0 "
        "FROM generate_series(1, {}) AS n ORDER BY n;",
        prefix, count);
}

std::string waitingSNOrders(const std::string& prefix, int count) {
    return fmt::format(
        "INSERT INTO middleware.examorder (patient_id, order_control, modality, accession_number, study_code, issuer, "
        "if_flag, result) SELECT 'P-{0}' || n, 'SN', 'CR', '{0}' || n, '{2}', 'P', 0, 0 "
        "FROM generate_series(1, {1}) AS n ORDER BY n;",
        prefix, count, kStudyCode);
}

// --- reading the log --------------------------------------------------------------

struct Span {
    int batches = 0;   // "processing …" lines
    long claimed = 0;  // rows they announced
    long done = 0;     // end lines
    double first = 0;  // time of the first "processing …" line
    double last = 0;   // time of the last end line
    double ms() const { return (last - first) * 1000; }
};

Span spanOf(const std::vector<JSON>& lines, const std::string& start, const char* countKey, const std::string& end) {
    Span span;
    for (const JSON& line : lines) {
        const std::string msg = line.value("msg", "");
        if (msg == start) {
            if (span.batches++ == 0) span.first = epochSeconds(line.value("time", ""));
            span.claimed += line.value(countKey, 0L);
        } else if (msg == end) {
            ++span.done;
            span.last = epochSeconds(line.value("time", ""));
        }
    }
    return span;
}

// Warnings and errors among `lines`, other than the `expected` ones, counted
// by message with one example each.
void printComplaints(const std::vector<JSON>& lines, const std::vector<std::string>& expected = {}) {
    std::map<std::string, std::pair<int, std::string>> seen;
    for (const JSON& line : lines) {
        const std::string level = line.value("level", "");
        const std::string msg = line.value("msg", "");
        if ((level != "WARN" && level != "ERROR") || std::ranges::find(expected, msg) != expected.end()) continue;
        auto& [n, example] = seen[msg];
        if (n++ == 0) example = line.dump();
    }
    for (const auto& [msg, entry] : seen) {
        std::printf("    note: %d × %s, e.g. %s\n", entry.first, msg.c_str(), entry.second.substr(0, 400).c_str());
    }
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Waits until `done` says so or `limit` has passed; false on the time-out.
template <class Done>
bool waitUntil(std::chrono::seconds limit, Done done) {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
        if (done()) return true;
        std::this_thread::sleep_for(100ms);
    }
    return done();
}

struct Bench {
    std::string binary;
    std::string databaseURL;
    std::string hisDSN;
    std::string logDir;
    std::string logLevel;
    Postgres pg;
    Mariadb his;
    Verifier& verifier;
    std::string verifyURL;
    int seeded = 0;  // exam prefixes handed out so far
    bool ok = true;

    void warn(const std::string& text) {
        std::printf("WARNING: %s\n", text.c_str());
        ok = false;
    }

    std::map<std::string, std::string> settings() const {
        return {{"DB_HOST", databaseURL},
                {"HEALTH_SERVER_PORT", "0"},
                {"LOG_LEVEL", logLevel},
                {"SYNC_INTERVAL", "200ms"},
                {"EXAMREPORT_SYNC", "true"},
                {"RAVELO_REPORT", "true"},
                {"RAVELO_REPORT_X_API_KEY", "bench-key"},
                {"RAVELO_REPORT_VERIFY_URL", verifyURL}};
    }

    // Exams for `reports` reports and `orders` SN orders on both sides, and
    // then the waiting rows, all in one transaction so that one claim of each
    // kind takes them all.
    std::pair<std::string, std::string> seed(int reports, int orders) {
        ++seeded;
        const std::string reportPrefix = fmt::format("S{}R", seeded);
        const std::string orderPrefix = fmt::format("S{}O", seeded);
        std::string hisSQL = hisExams(reportPrefix, reports, false);
        if (orders > 0) hisSQL += hisExams(orderPrefix, orders, true);
        his.sql(hisSQL);
        std::string sql = "BEGIN;" + middlewareExams(reportPrefix, reports) + waitingReports(reportPrefix, reports);
        if (orders > 0) sql += middlewareExams(orderPrefix, orders) + waitingSNOrders(orderPrefix, orders);
        pg.sql(sql + "COMMIT;");
        return {reportPrefix, orderPrefix};
    }

    long reportsWith(const std::string& prefix, int result) const {
        return pg.count(
            fmt::format("SELECT count(*) FROM middleware.examreport WHERE accession_number LIKE '{}%' AND if_flag = 1 "
                        "AND result = {}",
                        prefix, result));
    }
    long ordersWith(const std::string& prefix, int result) const {
        return pg.count(
            fmt::format("SELECT count(*) FROM middleware.examorder WHERE accession_number LIKE '{}%' AND "
                        "order_control = 'SN' AND if_flag = 1 AND result = {}",
                        prefix, result));
    }

    // Case 1: every handler on, everything answers.
    void allHandlers(int rounds) {
        std::printf(
            "Case 1: every handler on (HIS report writer, HIS order writer, verification), peers answer at once\n");
        verifier.status = 201;
        auto config = settings();
        config.insert({{"EXAMORDER_SYNC", "true"},
                       {"TORVALEN_REPORT", "true"},
                       {"TORVALEN_ORDER", "true"},
                       {"TORVALEN_ORDER_FHIR_MODE", "database"},
                       {"DB_TORVALEN", hisDSN},
                       {"FHIR_URL", "http://127.0.0.1:1/fhir/"}});
        his.sql(
            fmt::format("INSERT INTO jns_perawatan_radiologi (kd_jenis_prw, nm_perawatan, bagian_rs, bhp, "
                        "tarif_perujuk, tarif_tindakan_dokter, tarif_tindakan_petugas, kso, menejemen, total_byr) "
                        "VALUES ('{}', 'Thorax PA', 1, 2, 3, 4, 5, 6, 7, 28)",
                        kStudyCode));

        // The first round's rows wait before the service starts.
        auto prefixes = seed(kBatch, kBatch);
        Service service(binary, config, logDir + "/sync-case1.log");
        service.waitForMessage(tavrin::logline::kSyncLoopStarting, 30s);

        std::vector<double> reportMs, orderMs, cycleMs;
        for (int round = 1; round <= rounds; ++round) {
            const RoundFigures figures = allHandlersRound(service, round, prefixes);
            reportMs.push_back(figures.reportMs);
            orderMs.push_back(figures.orderMs);
            cycleMs.push_back(figures.cycleMs);
        }

        double stopSeconds = 0;
        const int status = service.stop(30s, stopSeconds);
        std::printf(
            "  median of %d rounds: %d reports %.1f ms (%.0f rows/s, target ≤ 150 ms), "
            "%d SN orders %.1f ms (%.0f rows/s, target ≤ 250 ms), cycle %.1f ms\n",
            rounds, kBatch, median(reportMs), kBatch / (median(reportMs) / 1000), kBatch, median(orderMs),
            kBatch / (median(orderMs) / 1000), median(cycleMs));
        std::printf("  SIGTERM -> exit %d in %.2f s; log: %s\n", status, stopSeconds, service.logPath().c_str());
        if (status != 0) warn(fmt::format("tavrinmiddle-custom exited {} after SIGTERM", status));
    }

    struct RoundFigures {
        double reportMs;
        double orderMs;
        double cycleMs;
    };

    // One round of case 1: the rows seeded for it (after the first round,
    // seeded here) are synced; prints what the round took and cost.
    RoundFigures allHandlersRound(Service& service, int round, std::pair<std::string, std::string>& prefixes) {
        const auto hisBefore = his.statementsAndPings();
        if (round > 1) {
            service.mark();
            prefixes = seed(kBatch, kBatch);
        }
        const long verifiedBefore = verifier.requests.load();
        const double cpuBefore = service.cpuSeconds();
        // Each report has two report handlers, each ending in a success line.
        const bool finished = waitUntil(120s, [&] {
            const auto& lines = service.lines();
            return spanOf(lines, kProcessingReports, "report_count", kReportSynced).done >= 2 * kBatch &&
                   spanOf(lines, kProcessingOrders, "order_count", kOrderSynced).done >= kBatch;
        });
        const std::vector<JSON>& lines = service.lines();
        const auto hisAfter = his.statementsAndPings();
        const double cpuMs = (service.cpuSeconds() - cpuBefore) * 1000;
        const Span reports = spanOf(lines, kProcessingReports, "report_count", kReportSynced);
        const Span orders = spanOf(lines, kProcessingOrders, "order_count", kOrderSynced);

        const long reportsOk = reportsWith(prefixes.first, 1);
        const long ordersOk = ordersWith(prefixes.second, 1);
        const long booked =
            his.count(fmt::format("SELECT count(*) FROM periksa_radiologi WHERE id_order LIKE '{}%'", prefixes.second));
        const long results =
            his.count(fmt::format("SELECT count(*) FROM hasil_radiologi WHERE id_order LIKE '{}%'", prefixes.first));
        const long verified = verifier.requests.load() - verifiedBefore;

        const double cycle = (std::max(reports.last, orders.last) - std::min(reports.first, orders.first)) * 1000;
        std::printf(
            "  round %d: %d reports in %.1f ms (%.0f rows/s), %d SN orders in %.1f ms (%.0f rows/s); "
            "cycle %.1f ms\n",
            round, kBatch, reports.ms(), kBatch / (reports.ms() / 1000), kBatch, orders.ms(),
            kBatch / (orders.ms() / 1000), cycle);
        std::printf(
            "    claims: %d report batch(es) of %ld rows, %d order batch(es) of %ld rows; "
            "HIS: %ld examinations booked, %ld results stored; %ld verification requests\n",
            reports.batches, reports.claimed, orders.batches, orders.claimed, booked, results, verified);
        std::printf(
            "    HIS round trips for the %d rows: %ld statements prepared and executed, %ld pings; "
            "service CPU time %.0f ms\n",
            2 * kBatch, hisAfter.first - hisBefore.first, hisAfter.second - hisBefore.second, cpuMs);
        printComplaints(lines);
        if (!finished) warn(fmt::format("round {}: not every success line arrived within 120 s", round));
        if (reportsOk != kBatch)
            warn(fmt::format("round {}: {} of {} reports have result 1", round, reportsOk, kBatch));
        if (ordersOk != kBatch)
            warn(fmt::format("round {}: {} of {} SN orders have result 1", round, ordersOk, kBatch));
        if (booked != kBatch || results != kBatch) {
            warn(fmt::format("round {}: the HIS holds {} examinations and {} results, not {} each", round, booked,
                             results, kBatch));
        }
        if (reports.batches != 1 || orders.batches != 1) {
            std::printf("    note: the round's rows were claimed in more than one batch; the time spans them\n");
        }
        return {reports.ms(), orders.ms(), cycle};
    }

    // Case 2: the verification service refuses everything.
    void refusingVerifier() {
        std::printf(
            "Case 2: verification only, the verification service answers 500 to everything "
            "(RAVELO_RETRY_ATTEMPTS default 2)\n");
        verifier.status = 500;
        auto config = settings();
        config.insert({{"DRAIN_TIMEOUT", "2s"}});
        const auto prefixes = seed(kRefusedReports, 0);
        const long requestsBefore = verifier.requests.load();
        Service service(binary, config, logDir + "/sync-case2.log");
        service.waitForMessage(tavrin::logline::kSyncLoopStarting, 30s);

        const bool finished = waitUntil(120s, [&] {
            return spanOf(service.lines(), kProcessingReports, "report_count", kReportFailed).done >= kRefusedReports;
        });
        const std::vector<JSON>& lines = service.lines();
        const Span span = spanOf(lines, kProcessingReports, "report_count", kReportFailed);
        const long failed = reportsWith(prefixes.first, 2);
        const long requests = verifier.requests.load() - requestsBefore;
        const double perReport = span.ms() / 1000 / kRefusedReports;
        std::printf("  %d reports refused in %.2f s: %.2f s per report, %ld verification requests (%.1f per report)\n",
                    kRefusedReports, span.ms() / 1000, perReport, requests,
                    static_cast<double>(requests) / kRefusedReports);
        std::printf(
            "  extrapolated: %d reports would hold the loop %.0f s (%.1f min), "
            "during which no other report or order is taken\n",
            kBatch, perReport * kBatch, perReport * kBatch / 60);
        printComplaints(lines, {std::string(tavrin::logline::kSyncAttemptFailed),
                                std::string(tavrin::logline::kSyncAttemptsExhausted), kReportFailed});

        double stopSeconds = 0;
        const int status = service.stop(30s, stopSeconds);
        std::printf("  SIGTERM -> exit %d in %.2f s; log: %s\n", status, stopSeconds, service.logPath().c_str());
        if (!finished) warn("not every refused report was given up within 120 s");
        if (failed != kRefusedReports)
            warn(fmt::format("{} of {} refused reports have result 2", failed, kRefusedReports));
        if (requests != 4L * kRefusedReports) {
            warn(fmt::format("{} verification requests for {} reports, expected 4 each", requests, kRefusedReports));
        }
        if (status != 0) warn(fmt::format("tavrinmiddle-custom exited {} after SIGTERM", status));
    }
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: bench_sync TAVRINMIDDLE_CUSTOM_BINARY DATABASE_URL HIS_DSN LOG_DIR [ROUNDS]\n");
        return 2;
    }
    const int rounds = argc > 5 ? std::max(1, std::atoi(argv[5])) : 3;
    std::signal(SIGPIPE, SIG_IGN);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);

    Verifier verifier;
    tavrin::http::HTTPServer server(verificationService(verifier), tavrin::log::Logger());
    if (!server.listen("0")) return 1;
    std::jthread serving([&] { server.run(); });
    int status = 0;
    try {
        Bench bench{argv[1],
                    argv[2],
                    argv[3],
                    argv[4],
                    std::getenv("LOG_LEVEL") != nullptr ? std::getenv("LOG_LEVEL") : "info",
                    Postgres(argv[2]),
                    Mariadb(argv[3]),
                    verifier,
                    "http://127.0.0.1:" + std::to_string(server.port()) + "/verify"};
        bench.allHandlers(rounds);
        bench.refusingVerifier();
        status = bench.ok ? 0 : 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_sync: %s\n", e.what());
        status = 1;
    }
    server.stop();
    return status;
}
