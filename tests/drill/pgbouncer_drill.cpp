// Both services behind a connection pooler (PgBouncer), in session mode and in
// transaction mode. Every row is delivered once either way. In transaction
// mode no notification reaches tavrinmiddle's listener: it warns once and the
// orders come by the poll; with the listener's own connection string
// (DB_LISTEN_HOST) pointed at PostgreSQL itself, they are heard again. The
// search path is set on the role, since the pooler refuses the "options"
// startup parameter.
//
//   DRILL_POOLER_SINGLES=10 DRILL_POOLER_BURST=500 build/bin/drill_tests --gtest_filter='PoolerDrill.*'

#include <algorithm>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "custom/log_lines.hpp"
#include "standard/log_lines.hpp"
#include "tests/drill/drill.hpp"
#include "tests/support/fake_fhir.hpp"
#include "tests/support/fake_upstream.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/pgbouncer.hpp"

namespace tavrin::drill {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kWarning = tavrin::logline::kListenerCheckFailed;

struct Phase {
    const char* name;
    testing::PoolMode mode;
    bool listenDirectly;  // DB_LISTEN_HOST to PostgreSQL itself
    bool hears;
};

// The value of a metric without labels on tavrinmiddle's /metrics, or "".
std::string metric(unsigned short port, const std::string& name) {
    const auto reply = testing::request(port, "GET", "/metrics", {});
    if (!reply || reply->status != 200) return "";
    const std::string& text = reply->body;
    const auto at = text.find("\n" + name + " ");
    if (at == std::string::npos) return "";
    const auto from = at + name.size() + 2;
    return text.substr(from, text.find('\n', from) - from);
}

// Inserts orders DRILL-<tag>-<from..to> (issuer 'H', so the poll takes them too).
void insertOrders(const testing::TestDatabase& db, const std::string& tag, int from, int to) {
    db.sql(
        "INSERT INTO middleware.examorder (patient_id, patient_name, order_control, accession_number, study_name, "
        "modality, order_datetime, issuer) SELECT 'MRN-' || g, 'Pooler', 'NW', 'DRILL-" +
        tag + "-' || g, 'CT Thorax', 'CT', '2024-03-09 10:00:00', 'H' FROM generate_series(" + std::to_string(from) +
        ", " + std::to_string(to) + ") AS g");
}

// How long until every order of `tag` has its outcome (nullopt: not within 20 s).
std::optional<Clock::duration> untilDone(const testing::TestDatabase& db, const std::string& tag, int count,
                                         Clock::time_point since) {
    const std::string done = "SELECT count(*) FROM middleware.examorder WHERE accession_number LIKE 'DRILL-" + tag +
                             "-%' AND result IN (1, 2)";
    while (number(db, done) < count) {
        if (Clock::now() - since > 20s) return std::nullopt;
        std::this_thread::sleep_for(5ms);
    }
    return Clock::now() - since;
}

std::string milliseconds(Clock::duration d) {
    return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()) + " ms";
}

TEST(PoolerDrill, BothServicesWorkBehindPgBouncerInSessionAndTransactionMode) {
    TAVRIN_REQUIRE_PG();
    TAVRIN_REQUIRE_PGBOUNCER();
    const int singles = setting("DRILL_POOLER_SINGLES", 3);
    const int burst = setting("DRILL_POOLER_BURST", 30);
    const int reports = setting("DRILL_POOLER_REPORTS", 20);

    testing::TestDatabase db;
    // The pooler refuses options=-csearch_path…: the role carries the search path.
    db.sql("ALTER ROLE postgres IN DATABASE " + db.name() + " SET search_path = middleware, public");
    testing::FakeFHIR fhir;
    testing::FakeUpstream pacs;
    testing::FakeUpstream verifier;
    verifier.answer(201, "{}");

    int reportsSoFar = 0;
    for (const Phase& phase : {Phase{"session", testing::PoolMode::Session, false, true},
                               Phase{"transaction", testing::PoolMode::Transaction, false, false},
                               Phase{"transaction, listening directly", testing::PoolMode::Transaction, true, true}}) {
        SCOPED_TRACE(phase.name);
        const testing::PgBouncer pooler(*testing::testPGURL(), phase.mode);
        const std::string pooled = pooler.through(db.plainURL());

        const unsigned short apiPort = testing::freePort();
        auto standard = testing::standardEnv(apiPort);
        standard["DB_HOST"] = pooled;
        if (phase.listenDirectly) standard["DB_LISTEN_HOST"] = db.plainURL();
        standard["FHIR_URL"] = fhir.baseURL();
        standard["DCM4CHEE_PATIENTS_URL"] = pacs.baseURL() + "pacs/patients";
        Service dispatcher(TAVRINMIDDLE_BIN, standard);
        Service sync(TAVRINMIDDLE_CUSTOM_BIN, {{"DB_HOST", pooled},
                                               {"HEALTH_SERVER_PORT", std::to_string(testing::freePort())},
                                               {"SYNC_INTERVAL", "200ms"},
                                               {"EXAMREPORT_SYNC", "true"},
                                               {"RAVELO_REPORT", "true"},
                                               {"RAVELO_REPORT_X_API_KEY", "drill-key"},
                                               {"RAVELO_REPORT_VERIFY_URL", verifier.baseURL() + "verify"}});
        ASSERT_TRUE(dispatcher.process().waitForMessage(tavrin::logline::kPollerStarted, 30s))
            << dispatcher.process().stdoutText();
        ASSERT_TRUE(sync.process().waitForMessage(tavrin::logline::kSyncLoopStarting, 30s))
            << sync.process().stdoutText();
        // The listener's verdict on its connection: the gauge, or the warning.
        const std::string gauge = "tavrinmiddle_dispatcher_listener_hears_notifications";
        ASSERT_TRUE(testing::eventually(
            [&] { return phase.hears ? metric(apiPort, gauge) == "1" : dispatcher.count(kWarning) > 0; }, 15s))
            << dispatcher.process().stdoutText();

        // Single orders, one at a time, then a burst.
        const std::string tag = std::to_string(static_cast<int>(phase.mode)) + (phase.listenDirectly ? "d" : "p");
        std::vector<Clock::duration> latencies;
        for (int i = 1; i <= singles; ++i) {
            const auto inserted = Clock::now();
            insertOrders(db, tag + "s" + std::to_string(i), 1, 1);
            const auto took = untilDone(db, tag + "s" + std::to_string(i), 1, inserted);
            ASSERT_TRUE(took) << "a single order got no outcome\n" << dispatcher.process().stdoutText();
            latencies.push_back(*took);
        }
        const auto burstStart = Clock::now();
        insertOrders(db, tag + "b", 1, burst);
        const auto burstTook = untilDone(db, tag + "b", burst, burstStart);
        ASSERT_TRUE(burstTook) << "the burst did not drain";

        // Reports for the sync service (of exams already delivered), verified
        // through its own pooled connections.
        const std::string range = "generate_series(" + std::to_string(reportsSoFar + 1) + ", " +
                                  std::to_string(reportsSoFar + reports) + ") AS g";
        db.sql(
            "INSERT INTO middleware.examorder (patient_id, order_control, modality, accession_number, issuer, "
            "if_flag, result) SELECT 'MRN-' || g, 'NW', 'CT', 'REP-' || g, 'H', 1, 1 FROM " +
            range);
        db.sql("INSERT INTO middleware.\"diagnosticReport\" (id, performer) SELECT 'REP-' || g, 'DR-' || g FROM " +
               range);
        db.sql(
            "INSERT INTO middleware.examreport (accession_number, confirm_date_time, report, report_status, issuer) "
            "SELECT 'REP-' || g, '2024-03-09 08:30:00', 'Cor dan pulmo normal.', 'C', 'P' FROM " +
            range);
        reportsSoFar += reports;
        EXPECT_TRUE(testing::eventually(
            [&] { return number(db, "SELECT count(*) FROM middleware.examreport WHERE result = 1") == reportsSoFar; },
            20s))
            << sync.process().stdoutText();

        // Heard or not, the listener says so once per connection, and the
        // rows came by the path it said.
        EXPECT_EQ(dispatcher.count(kWarning), phase.hears ? 0 : 1) << dispatcher.process().stdoutText();
        const long notified = dispatcher.count(tavrin::logline::kNotificationReceived);
        if (phase.hears) {
            EXPECT_GE(notified, singles) << "single orders should come by notification";
        } else {
            EXPECT_EQ(notified, 0);
        }
        EXPECT_TRUE(dispatcher.running());
        EXPECT_TRUE(sync.running());

        std::sort(latencies.begin(), latencies.end());
        report("pooler", std::string(phase.name) + ": single order, insert to outcome (median, max)",
               milliseconds(latencies[latencies.size() / 2]) + ", " + milliseconds(latencies.back()));
        report("pooler", std::string(phase.name) + ": burst of " + std::to_string(burst) + " orders",
               milliseconds(*burstTook));
        report("pooler", std::string(phase.name) + ": rows received by notification", std::to_string(notified));
        report("pooler", std::string(phase.name) + ": pooler warnings about packets from unlinked servers",
               std::to_string(pooler.logCount("when not linked")));
    }

    // Every order delivered, each ServiceRequest sent once, every report verified once.
    const long orders = 3 * (singles + burst);
    EXPECT_EQ(number(db,
                     "SELECT count(*) FROM middleware.examorder WHERE accession_number LIKE 'DRILL-%' AND "
                     "result = 1"),
              orders);
    const Sendings writes = serviceRequestWrites(fhir);
    EXPECT_EQ(writes.things, static_cast<std::size_t>(orders));
    EXPECT_EQ(writes.again, 0) << "ServiceRequests sent more than once";
    const Sendings verified = verifications(verifier);
    EXPECT_EQ(verified.things, static_cast<std::size_t>(reportsSoFar));
    EXPECT_EQ(verified.again, 0) << "reports verified more than once";
}

}  // namespace
}  // namespace tavrin::drill
