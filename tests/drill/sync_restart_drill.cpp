// Reports and SN orders inserted in bursts while two tavrinmiddle-custom
// instances, with every handler on, work on one report table and one order
// table, and PostgreSQL is restarted under them. At the end every row has its
// result, no row was handed out twice while claimed (a row is handed out again
// only after it went back to waiting), and the HIS database holds exactly one
// record per row.

#include <atomic>
#include <map>
#include <set>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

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

// The inserter thread, the restarts on the main thread and the two services all overlap. Once
// everything has drained, the result is checked in three places: the tables, the HIS records and
// the merged logs of both instances.
TEST(SyncDrill, ReportsAndOrdersSurviveDatabaseRestartsUnderTwoInstances) {
    TAVRIN_REQUIRE_PG();
    TAVRIN_REQUIRE_MYSQL();
    const int rows = setting("DRILL_SYNC_ROWS", 500);
    const int restarts = setting("DRILL_RESTARTS", 3);
    // At most ten bursts, and never more bursts than rows, so that no burst has an empty range.
    const int bursts = std::min(rows, 10);

    // The test restarts this server, so it runs its own. It is declared before the database and so
    // is destroyed after it.
    testing::PGServer server;
    testing::TestDatabase db(server.url());
    testing::TestHISDatabase his;
    // The seeded orders carry issuer 'H' and already have a result, so the counts below, which
    // look at issuer 'P', leave them out.
    seedSyncExams(db, his, 1, rows);
    testing::FakeUpstream verifier;
    verifier.answer(201, "{}");

    std::vector<std::unique_ptr<Service>> instances;
    for (int i = 0; i < 2; ++i) {
        // Apart from the health port, both instances get the same settings, so they compete for
        // the same rows.
        instances.push_back(std::make_unique<Service>(
            TAVRINMIDDLE_CUSTOM_BIN,
            std::map<std::string, std::string>{{"DB_HOST", db.plainURL()},
                                               {"HEALTH_SERVER_PORT", std::to_string(testing::freePort())},
                                               {"LOG_LEVEL", "debug"},
                                               {"SYNC_INTERVAL", "200ms"},
                                               {"EXAMREPORT_SYNC", "true"},
                                               {"EXAMORDER_SYNC", "true"},
                                               {"TORVALEN_REPORT", "true"},
                                               {"TORVALEN_ORDER", "true"},
                                               {"TORVALEN_ORDER_FHIR_MODE", "database"},
                                               {"DB_TORVALEN", his.dsn()},
                                               {"FHIR_URL", "http://127.0.0.1:1/fhir"},
                                               {"RAVELO_REPORT", "true"},
                                               {"RAVELO_REPORT_X_API_KEY", "drill-key"},
                                               {"RAVELO_REPORT_VERIFY_URL", verifier.baseURL() + "verify"}}));
    }
    // Both loops must be running before the first insert, or one instance could take the early
    // bursts without competition.
    for (auto& instance : instances) {
        ASSERT_TRUE(instance->process().waitForMessage(tavrin::logline::kSyncLoopStarting, 30s))
            << instance->process().stdoutText();
    }

    const auto started = Clock::now();
    std::atomic<int> inserted{0};
    std::jthread inserter([&] {
        for (int burst = 0; burst < bursts; ++burst) {
            // Each range starts one past the end of the previous one, even when the division is
            // uneven. 25 rows in 10 bursts begin with 1 to 2, then 3 to 5.
            insertReportsAndOrders(db, burst * rows / bursts + 1, (burst + 1) * rows / bursts);
            // Set only after the inserts got through, since the helper retries until they do. The
            // restart loop below uses it as its measure of progress.
            inserted = (burst + 1) * rows / bursts;
            std::this_thread::sleep_for(300ms);
        }
    });
    // Spreads the restarts over the inserting. With 500 rows and 3 restarts the thresholds are
    // 125, 250 and 375; as the counter moves in steps of 50, they are reached at 150, 250 and 400.
    for (int r = 1; r <= restarts; ++r) {
        while (inserted < r * rows / (restarts + 1)) std::this_thread::sleep_for(20ms);
        // Odd restarts disconnect the clients and shut down in order; even ones stop without a
        // clean shutdown, so PostgreSQL goes through recovery when it starts.
        server.restart(r % 2 == 1 ? "fast" : "immediate");
    }
    inserter.join();

    const std::string& waitingOrClaimed = kRowsWithoutOutcome;
    const bool drained = testing::eventually(
        [&] {
            try {
                // No waiting rows is not enough, as an empty table would satisfy it too; the total
                // shows that the reports are all there.
                return number(db, waitingOrClaimed) == 0 &&
                       number(db, "SELECT count(*) FROM middleware.examreport") == rows;
            } catch (const std::exception&) {
                // A query that fails counts as not drained yet and is tried again.
                return false;
            }
        },
        std::chrono::seconds(setting("DRILL_TIMEOUT_SECONDS", 600)));
    const auto took = Clock::now() - started;
    for (auto& instance : instances) EXPECT_TRUE(instance->running()) << "an instance ended";
    ASSERT_TRUE(drained) << number(db, waitingOrClaimed) << " rows without a result";

    // Draining also accepts result 2, so success is checked separately here.
    EXPECT_EQ(number(db, "SELECT count(*) FROM middleware.examreport WHERE result = 1"), rows);
    EXPECT_EQ(number(db, "SELECT count(*) FROM middleware.examorder WHERE issuer = 'P' AND result = 1"), rows);
    // One HIS record per report and per order.
    EXPECT_EQ(his.sql("SELECT count(*) FROM hasil_radiologi"), std::to_string(rows));
    // Total and distinct count together rule out a duplicate hiding a loss: one record doubled and
    // one missing still total 500, but only 499 are distinct.
    EXPECT_EQ(his.sql("SELECT count(DISTINCT id_order) FROM hasil_radiologi"), std::to_string(rows));
    EXPECT_EQ(his.sql("SELECT count(*) FROM periksa_radiologi"), std::to_string(rows));
    EXPECT_EQ(his.sql("SELECT count(DISTINCT no_rawat) FROM periksa_radiologi"), std::to_string(rows));

    // A row is handed out once per claim, and claimed again only after it
    // went back to waiting.
    std::map<std::string, int> claims;    // "examReport 12"
    std::map<std::string, int> releases;  // the same keys
    long retried = 0;
    for (auto& instance : instances) {
        for (const auto& line : instance->lines()) {
            const std::string msg = line.value("msg", "");
            // dump() turns the numeric id into the same text that the release line carries as a
            // string, so both maps share their keys.
            if (msg == tavrin::logline::kClaimedReportRead) ++claims["examReport " + line["id"].dump()];
            if (msg == tavrin::logline::kClaimedOrderRead) ++claims["examOrder " + line["id"].dump()];
            // A row an in-doubt claim took was never handed out: its release
            // is not a second handing out.
            if (msg == tavrin::logline::kClaimedRowReleased && !line.contains("claim")) {
                ++releases[line.value("table", "") + " " + line.value("id", "")];
            }
            retried += msg == tavrin::logline::kRowOutcomeWrittenAfterRetry;
        }
    }
    long twice = 0;
    long released = 0;
    for (const auto& [row, count] : claims) {
        // A row claimed, released and claimed again has 2 claims and 1 release, which balances
        // even across instances because their logs are merged. Two claims without a release fail.
        EXPECT_EQ(count, 1 + releases[row]) << row << " was handed out while another claim held it";
        // Counts rows, not extra claims: a row claimed three times adds one here but two to the
        // releases.
        twice += count > 1;
    }
    for (const auto& [row, count] : releases) released += count;
    // Catches rows that never appeared in a log, which the loop above cannot see.
    EXPECT_EQ(claims.size(), static_cast<std::size_t>(2 * rows));

    EXPECT_EQ(verifications(verifier).things, static_cast<std::size_t>(rows));

    report("sync", "reports and SN orders, instances, restarts",
           std::to_string(rows) + " + " + std::to_string(rows) + ", 2, " + std::to_string(restarts));
    // Includes the 300 ms pauses after each burst, about 3 s for ten bursts, as well as the
    // restarts.
    report("sync", "time from the first insert to the last result", seconds(took));
    report("sync", "rows given back to waiting and claimed again", std::to_string(released));
    report("sync", "rows claimed more than once", std::to_string(twice));
    report("sync", "results written after a retry on a fresh connection", std::to_string(retried));
}

}  // namespace
}  // namespace tavrin::drill
