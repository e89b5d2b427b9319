// Orders inserted in bursts while two tavrinmiddle instances work on one
// database and PostgreSQL is restarted under them, cleanly and as in a crash.
// At the end every order has its outcome, and the FHIR server (the real one of
// tests/peers/fhir-server) received exactly one ServiceRequest create per
// accession number.

#include <atomic>
#include <map>
#include <string>
#include <thread>

#include "common/log_lines.hpp"
#include "standard/log_lines.hpp"
#include "tests/drill/drill.hpp"
#include "tests/support/fake_upstream.hpp"
#include "tests/support/fhir_server.hpp"
#include "tests/support/http_client.hpp"

namespace tavrin::drill {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(DispatcherDrill, OrdersSurviveDatabaseRestartsUnderTwoInstances) {
    TAVRIN_REQUIRE_PG();
    TAVRIN_REQUIRE_FHIR_SERVER();
    const int orders = setting("DRILL_ORDERS", 2000);
    const int restarts = setting("DRILL_RESTARTS", 3);
    const int bursts = std::min(orders, 20);

    testing::PGServer server;
    testing::TestDatabase db(server.url());
    testing::FHIRServer fhir;
    testing::FakeUpstream pacs;

    std::vector<std::unique_ptr<Service>> instances;
    for (int i = 0; i < 2; ++i) {
        auto env = testing::standardEnv(testing::freePort());
        env["DB_HOST"] = db.url();
        env["FHIR_URL"] = fhir.baseURL();
        env["DCM4CHEE_PATIENTS_URL"] = pacs.baseURL() + "pacs/patients";
        instances.push_back(std::make_unique<Service>(TAVRINMIDDLE_BIN, env));
    }
    for (auto& instance : instances) {
        ASSERT_TRUE(instance->process().waitForMessage(tavrin::logline::kPollerStarted, 30s))
            << instance->process().stdoutText();
    }

    // Bursts of orders, each insert tried again until it gets through (the
    // database may be restarting); an order is inserted once whatever happens
    // to an answer. The orders are for 100 patients, as a hospital's orders
    // repeat patients; that also keeps the FHIR server's identifier search,
    // which reads every Patient it holds, short.
    const auto started = Clock::now();
    std::atomic<int> inserted{0};
    std::jthread inserter([&] {
        for (int burst = 0; burst < bursts; ++burst) {
            const int from = burst * orders / bursts + 1;
            const int to = (burst + 1) * orders / bursts;
            while (true) {
                try {
                    db.sql(
                        "INSERT INTO middleware.examorder (patient_id, patient_name, order_control, "
                        "accession_number, study_name, modality, order_datetime) SELECT 'MRN-' || g % 100, "
                        "'Drill', 'NW', 'DRILL-' || g, 'CT Thorax', 'CT', '2024-03-09 10:00:00' "
                        "FROM generate_series(" +
                        std::to_string(from) + ", " + std::to_string(to) +
                        ") AS g WHERE NOT EXISTS (SELECT 1 FROM middleware.examorder e WHERE e.accession_number = "
                        "'DRILL-' || g)");
                    break;
                } catch (const std::exception&) {
                    std::this_thread::sleep_for(200ms);
                }
            }
            inserted = to;
            std::this_thread::sleep_for(250ms);
        }
    });
    // The restarts, spread over the bursts: fast ones and crash-like ones.
    for (int r = 1; r <= restarts; ++r) {
        while (inserted < r * orders / (restarts + 1)) std::this_thread::sleep_for(20ms);
        server.restart(r % 2 == 1 ? "fast" : "immediate");
    }
    inserter.join();

    const auto done = [&] {
        try {
            return number(db, "SELECT count(*) FROM middleware.examorder WHERE if_flag = 1 AND result IN (1, 2)") ==
                   orders;
        } catch (const std::exception&) {
            return false;
        }
    };
    const bool drained = testing::eventually(done, std::chrono::seconds(setting("DRILL_TIMEOUT_SECONDS", 600)));
    const auto took = Clock::now() - started;
    for (auto& instance : instances) EXPECT_TRUE(instance->running()) << "an instance ended";
    ASSERT_TRUE(drained) << scalar(db,
                                   "SELECT string_agg(if_flag || ',' || result || ':' || count, ' ') FROM (SELECT "
                                   "if_flag, result, count(*) FROM middleware.examorder GROUP BY 1, 2) c");

    EXPECT_EQ(number(db, "SELECT count(*) FROM middleware.examorder"), orders);
    EXPECT_EQ(number(db, "SELECT count(*) FROM middleware.examorder WHERE result = 1"), orders)
        << "orders failed although the FHIR server answered every call";

    // Exactly one ServiceRequest create per accession; a write-back lost with
    // its connection must never send an order again.
    const Sendings writes = serviceRequestWrites(fhir);
    const int again = writes.again;
    EXPECT_EQ(writes.things, static_cast<std::size_t>(orders)) << "accession numbers without a ServiceRequest";
    EXPECT_EQ(again, 0) << "ServiceRequests sent more than once";

    long released = 0;
    long retried = 0;
    long owed = 0;
    for (auto& instance : instances) {
        for (const auto& line : instance->lines()) {
            const std::string msg = line.value("msg", "");
            released += msg == tavrin::logline::kClaimedRowReleased;
            retried += msg == tavrin::logline::kRowOutcomeWrittenAfterRetry;
            owed += msg == tavrin::logline::kRowOutcomeOwed;
        }
    }
    report("dispatcher", "orders, instances, restarts", std::to_string(orders) + ", 2, " + std::to_string(restarts));
    report("dispatcher", "time from the first insert to the last outcome", seconds(took));
    report("dispatcher", "ServiceRequests sent again", std::to_string(again));
    report("dispatcher", "rows given back to waiting (claim or read cut by a restart)", std::to_string(released));
    report("dispatcher", "outcomes written after a retry on a fresh connection", std::to_string(retried));
    report("dispatcher", "outcomes owed after the retry bound", std::to_string(owed));
}

}  // namespace
}  // namespace tavrin::drill
