// A stop signal (SIGTERM, as systemd sends it) in the middle of a batch: the
// service finishes what it can within the drain deadline, gives back what it
// could not, and exits 0; nothing stays claimed, and after a restart every
// row is delivered.

#include <signal.h>

#include <map>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/log_lines.hpp"
#include "standard/log_lines.hpp"
#include "tests/drill/drill.hpp"
#include "tests/support/fake_fhir.hpp"
#include "tests/support/fake_upstream.hpp"
#include "tests/support/http_client.hpp"

namespace tavrin::drill {
namespace {

using namespace std::chrono_literals;

// Rows claimed and never finished: what a stop must not leave behind.
constexpr const char* kStranded = "if_flag = 1 AND result = 0";

// Runs the service twice on one database and one fake verifier. The first run is stopped at its
// 50th verification request, the second finishes the rest, and the repeats are counted over both.
TEST(StopDrill, TheSyncServiceStoppedMidBatchStrandsNothing) {
    TAVRIN_REQUIRE_PG();
    // Needs to be well above 50: the stop is sent at the 50th verification request, and there must
    // still be claimed rows for it to give back.
    const int reports = setting("DRILL_STOP_ROWS", 300);
    testing::TestDatabase db;
    const std::string range = "generate_series(1, " + std::to_string(reports) + ") AS g";
    db.sql(
        "INSERT INTO middleware.examorder (patient_id, order_control, modality, accession_number) "
        "SELECT 'P', 'NW', 'CR', 'ST-' || g FROM " +
        range);
    db.sql("INSERT INTO middleware.\"diagnosticReport\" (id, performer) SELECT 'ST-' || g, 'DR-1' FROM " + range);
    // The three inserts share the key 'ST-' || g, which ties each report to its order and its
    // performer. They run before the service starts, so it finds the whole backlog waiting.
    db.sql(
        "INSERT INTO middleware.examreport (accession_number, confirm_date_time, report, report_status, issuer) "
        "SELECT 'ST-' || g, '2024-03-09', 'r', 'C', 'P' FROM " +
        range);
    testing::FakeUpstream verifier;
    verifier.answer(201, "{}");
    // Asked one after another, 300 reports need at least 15 s at this pace. The 1 s drain deadline
    // has room for about 20 answers, so a stop after 50 requests has to cut the batch.
    verifier.delayAnswers(50ms);
    const std::map<std::string, std::string> env{{"DB_HOST", db.plainURL()},
                                                 {"HEALTH_SERVER_PORT", std::to_string(testing::freePort())},
                                                 {"SYNC_INTERVAL", "200ms"},
                                                 {"DRAIN_TIMEOUT", "1s"},
                                                 {"EXAMREPORT_SYNC", "true"},
                                                 {"RAVELO_REPORT", "true"},
                                                 {"RAVELO_REPORT_X_API_KEY", "drill-key"},
                                                 {"RAVELO_REPORT_VERIFY_URL", verifier.baseURL() + "verify"}};

    auto first = std::make_unique<Service>(TAVRINMIDDLE_CUSTOM_BIN, env);
    // Counts requests that arrived, not answers given, so the 50th verification may still be open
    // when the signal goes out.
    ASSERT_TRUE(verifier.waitForRequests(50, 60s)) << first->process().stdoutText();
    first->process().signal(SIGTERM);
    ASSERT_EQ(first->process().waitExit(30s), 0) << first->process().stdoutText();
    // Read after the first process has exited and before the second starts, so neither number can
    // move and both belong to the first run alone.
    const long delivered = number(db, "SELECT count(*) FROM middleware.examreport WHERE result = 1");
    const long released = first->count(tavrin::logline::kClaimedRowReleased);
    EXPECT_EQ(number(db, std::string("SELECT count(*) FROM middleware.examreport WHERE ") + kStranded), 0);
    // If the first run had given nothing back, the check for stranded rows would pass without
    // having tested the drain.
    EXPECT_GT(released, 0) << "the stop came too late to cut anything";

    auto second = std::make_unique<Service>(TAVRINMIDDLE_CUSTOM_BIN, env);
    // Rows finished by the first run count too, so the target is the full number of reports and
    // not just the remainder.
    EXPECT_TRUE(testing::eventually(
        [&] { return number(db, "SELECT count(*) FROM middleware.examreport WHERE result = 1") == reports; }, 120s));
    // The verifier outlives both processes, so this covers both runs. With 300 reports and one
    // asked twice, things is 300 and again is 1.
    const Sendings verified = verifications(verifier);
    const int again = verified.again;
    EXPECT_EQ(verified.things, static_cast<std::size_t>(reports));
    // Only a report whose verification the deadline cut may be asked again.
    EXPECT_LE(again, 1);
    second->process().signal(SIGTERM);
    EXPECT_EQ(second->process().waitExit(30s), 0);

    report("stop (sync)", "reports, verification answering in", std::to_string(reports) + ", 50 ms");
    report("stop (sync)", "verified before the stop", std::to_string(delivered));
    report("stop (sync)", "rows given back at the stop (drain deadline 1 s)", std::to_string(released));
    report("stop (sync)", "reports verified twice", std::to_string(again));
}

// Same two-run scheme as the sync test, but the orders are inserted while the service is already
// running, and the repeats are counted on the FHIR side.
TEST(StopDrill, TheDispatcherStoppedMidBurstStrandsNothing) {
    TAVRIN_REQUIRE_PG();
    const int orders = setting("DRILL_STOP_ROWS", 300);
    testing::TestDatabase db;
    testing::FakeFHIR fhir;
    // A FHIR server that takes its time, so that the stop finds work in hand.
    fhir.setFault([](const http::Request&) -> std::optional<http::Response> {
        std::this_thread::sleep_for(20ms);
        // An empty optional means no fault: the request is only held up for 20 ms and then
        // answered as usual.
        return std::nullopt;
    });
    testing::FakeUpstream pacs;
    auto env = testing::standardEnv(testing::freePort());
    env["DB_HOST"] = db.url();
    env["FHIR_URL"] = fhir.baseURL();
    env["DCM4CHEE_PATIENTS_URL"] = pacs.baseURL() + "pacs/patients";

    auto first = std::make_unique<Service>(TAVRINMIDDLE_BIN, env);
    ASSERT_TRUE(first->process().waitForMessage(tavrin::logline::kPollerStarted, 30s));
    db.sql(
        "INSERT INTO middleware.examorder (patient_id, patient_name, order_control, accession_number, study_name, "
        "modality) SELECT 'MRN-' || g, 'Drill', 'NW', 'SD-' || g, 'CT', 'CT' FROM generate_series(1, " +
        std::to_string(orders) + ") AS g");
    // Progress is read from the table and not from the FHIR server, so at least 50 orders have
    // their result stored before the signal. With fewer than 50 orders this wait runs out and the
    // test fails.
    ASSERT_TRUE(testing::eventually(
        [&] { return number(db, "SELECT count(*) FROM middleware.examorder WHERE result = 1") >= 50; }, 60s));
    first->process().signal(SIGTERM);
    ASSERT_EQ(first->process().waitExit(30s), 0) << first->process().stdoutText();
    const long delivered = number(db, "SELECT count(*) FROM middleware.examorder WHERE result = 1");
    EXPECT_EQ(number(db, std::string("SELECT count(*) FROM middleware.examorder WHERE ") + kStranded), 0);
    // This is what shows that the stop came mid-burst. The number of rows given back is only
    // reported below, not checked.
    EXPECT_LT(delivered, orders) << "the stop came too late";

    // The first Service object is kept although its process has ended, because its log is still
    // read for the report at the end.
    auto second = std::make_unique<Service>(TAVRINMIDDLE_BIN, env);
    EXPECT_TRUE(testing::eventually(
        [&] { return number(db, "SELECT count(*) FROM middleware.examorder WHERE result = 1") == orders; }, 120s));
    const Sendings writes = serviceRequestWrites(fhir);
    const int again = writes.again;
    EXPECT_EQ(writes.things, static_cast<std::size_t>(orders));
    // Stricter than the sync test, which allows one repeat: an order whose ServiceRequest was
    // written before the stop and again by the second run fails here.
    EXPECT_EQ(again, 0);
    second->process().signal(SIGTERM);
    EXPECT_EQ(second->process().waitExit(30s), 0);

    report("stop (dispatcher)", "orders, FHIR answering in", std::to_string(orders) + ", 20 ms");
    report("stop (dispatcher)", "delivered before the stop", std::to_string(delivered));
    report("stop (dispatcher)", "rows given back at the stop",
           std::to_string(first->count(tavrin::logline::kClaimedRowReleased)));
    report("stop (dispatcher)", "ServiceRequests sent again", std::to_string(again));
}

}  // namespace
}  // namespace tavrin::drill
