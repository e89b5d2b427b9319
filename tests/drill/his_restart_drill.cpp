// Reports and SN orders inserted in bursts while one tavrinmiddle-custom, with
// both HIS writers and the verification handler on, works on them, and the
// HIS database (MariaDB) is restarted under it. At the end every row has
// result 1, the HIS holds exactly one record per row, and the verification
// service was asked once per report: a report the HIS writer could not store
// while the HIS was down went back to waiting before it reached the
// verification handler, and was offered to every handler again later.
//
//   DRILL_HIS_ROWS=3000 DRILL_HIS_RESTARTS=10 DRILL_HIS_DOWN_MS=3000 build/bin/drill_tests --gtest_filter='HISDrill.*'

#include <atomic>
#include <map>
#include <string>
#include <thread>

#include "common/log_lines.hpp"
#include "custom/log_lines.hpp"
#include "tests/drill/drill.hpp"
#include "tests/drill/sync_exams.hpp"
#include "tests/support/fake_upstream.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/mysql_database.hpp"

namespace tavrin::drill {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(HISDrill, ReportsAndOrdersSurviveRestartsOfTheHISDatabase) {
    TAVRIN_REQUIRE_PG();
    TAVRIN_REQUIRE_MYSQL();
    const int rows = setting("DRILL_HIS_ROWS", 500);
    const int restarts = setting("DRILL_HIS_RESTARTS", 3);
    const int bursts = std::min(rows, 10);

    testing::TestDatabase db;
    testing::MySQLServer hisServer;
    testing::TestHISDatabase his(hisServer.dsn());
    seedSyncExams(db, his, 1, rows);
    testing::FakeUpstream verifier;
    verifier.answer(201, "{}");

    Service service(TAVRINMIDDLE_CUSTOM_BIN, {{"DB_HOST", db.plainURL()},
                                              {"HEALTH_SERVER_PORT", std::to_string(testing::freePort())},
                                              {"LOG_LEVEL", "debug"},
                                              {"SYNC_INTERVAL", "200ms"},
                                              {"EXAMREPORT_SYNC", "true"},
                                              {"EXAMORDER_SYNC", "true"},
                                              {"TORVALEN_REPORT", "true"},
                                              {"TORVALEN_ORDER", "true"},
                                              {"TORVALEN_ORDER_FHIR_MODE", "database"},
                                              {"DB_TORVALEN", his.dsn() + "?timeout=2s"},
                                              {"FHIR_URL", "http://127.0.0.1:1/fhir"},
                                              {"RAVELO_REPORT", "true"},
                                              {"RAVELO_REPORT_X_API_KEY", "drill-key"},
                                              {"RAVELO_REPORT_VERIFY_URL", verifier.baseURL() + "verify"}});
    ASSERT_TRUE(service.process().waitForMessage(tavrin::logline::kSyncLoopStarting, 30s))
        << service.process().stdoutText();

    const auto started = Clock::now();
    std::atomic<int> inserted{0};
    std::jthread inserter([&] {
        for (int burst = 0; burst < bursts; ++burst) {
            insertReportsAndOrders(db, burst * rows / bursts + 1, (burst + 1) * rows / bursts);
            inserted = (burst + 1) * rows / bursts;
            std::this_thread::sleep_for(300ms);
        }
    });
    // Each restart comes while the report writer is at work (once the
    // service holds claimed reports without an outcome, or after a few
    // seconds): the rest of its batch finds the HIS database down. The
    // server stays down for a while, as a real restart does.
    const std::string reportsInHand =
        "SELECT count(*) FROM middleware.examreport WHERE if_flag = 1 AND result IS DISTINCT FROM 1 AND "
        "result IS DISTINCT FROM 2";
    const auto downFor = std::chrono::milliseconds(setting("DRILL_HIS_DOWN_MS", 1500));
    Clock::duration down{0};
    for (int r = 1; r <= restarts; ++r) {
        while (inserted < r * rows / (restarts + 1)) std::this_thread::sleep_for(20ms);
        for (const auto until = Clock::now() + 3s; Clock::now() < until && number(db, reportsInHand) == 0;) {
            std::this_thread::sleep_for(2ms);
        }
        const auto stopped = Clock::now();
        hisServer.stop();
        std::this_thread::sleep_until(stopped + downFor);
        hisServer.start();
        down += Clock::now() - stopped;
    }
    inserter.join();

    const bool drained = testing::eventually(
        [&] {
            return number(db, kRowsWithoutOutcome) == 0 &&
                   number(db, "SELECT count(*) FROM middleware.examreport") == rows;
        },
        std::chrono::seconds(setting("DRILL_TIMEOUT_SECONDS", 600)));
    const auto took = Clock::now() - started;
    EXPECT_TRUE(service.running()) << "the service ended";
    ASSERT_TRUE(drained) << number(db, kRowsWithoutOutcome) << " rows without an outcome";

    EXPECT_EQ(number(db, "SELECT count(*) FROM middleware.examreport WHERE result = 1"), rows);
    EXPECT_EQ(number(db, "SELECT count(*) FROM middleware.examorder WHERE issuer = 'P' AND result = 1"), rows);
    // One HIS record per report and per order.
    EXPECT_EQ(his.sql("SELECT count(*) FROM hasil_radiologi"), std::to_string(rows));
    EXPECT_EQ(his.sql("SELECT count(DISTINCT id_order) FROM hasil_radiologi"), std::to_string(rows));
    EXPECT_EQ(his.sql("SELECT count(*) FROM periksa_radiologi"), std::to_string(rows));
    EXPECT_EQ(his.sql("SELECT count(DISTINCT no_rawat) FROM periksa_radiologi"), std::to_string(rows));
    // Every report verified, none twice.
    const Sendings verified = verifications(verifier);
    EXPECT_EQ(verified.things, static_cast<std::size_t>(rows));
    EXPECT_EQ(verified.again, 0);

    // A row is claimed again only after it went back to waiting.
    std::map<std::string, int> claims;    // "examReport 12"
    std::map<std::string, int> releases;  // the same keys
    std::map<std::string, long> seen;     // lines by message
    for (const auto& line : service.lines()) {
        const std::string msg = line.value("msg", "");
        ++seen[msg];
        if (msg == tavrin::logline::kClaimedReportRead) ++claims["examReport " + line["id"].dump()];
        if (msg == tavrin::logline::kClaimedOrderRead) ++claims["examOrder " + line["id"].dump()];
        // A row an in-doubt claim took was never handed out: its release is
        // not a second handing out.
        if (msg == tavrin::logline::kClaimedRowReleased && !line.contains("claim")) {
            ++releases[line.value("table", "") + " " + line.value("id", "")];
        }
    }
    long released = 0;
    for (const auto& [row, count] : claims) EXPECT_EQ(count, 1 + releases[row]) << row;
    for (const auto& [row, count] : releases) released += count;
    EXPECT_EQ(claims.size(), static_cast<std::size_t>(2 * rows));

    report("his", "reports and SN orders, HIS restarts",
           std::to_string(rows) + " + " + std::to_string(rows) + ", " + std::to_string(restarts));
    report("his", "time from the first insert to the last result", seconds(took));
    report("his", "HIS database down (stop to answering again), in all", seconds(down));
    report("his", "rows given back to waiting and claimed again", std::to_string(released));
    report("his", "statements repeated on a fresh connection",
           std::to_string(seen[tavrin::logline::kHISStatementRepeated]));
    report("his", "closed connections replaced before a statement",
           std::to_string(seen[tavrin::logline::kHISConnectionReplaced]));
    report("his", "reports stored again after a lost connection",
           std::to_string(seen[tavrin::logline::kHISReportStoreRepeated]));
    report("his", "orders booked after the writer's pause",
           std::to_string(seen[tavrin::logline::kSyncSucceededAfterRetry]));
}

}  // namespace
}  // namespace tavrin::drill
