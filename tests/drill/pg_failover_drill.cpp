// A PostgreSQL failover under load: a primary and its synchronous standby on
// loopback, two tavrinmiddle dispatchers and one tavrinmiddle-custom (the
// verification handler) on a multi-host DB_HOST
// (host=a,b port=…,… target_session_attrs=read-write). Mid-load the primary is
// stopped as in a crash (-m immediate) and the standby promoted.
//
//   - Failover: the services ride through it; every row is delivered once.
//   - Claims in doubt: before the primary dies, the WAL stream to the standby
//     is held (a relay on the replication link), so claims and outcomes of
//     both services wait for a standby that never confirms them: their
//     commits time out, the claims are in doubt, and some commits made on the
//     primary never reach the standby. After the promotion no delivered row
//     may end failed, every row must end delivered, none may stay claimed,
//     and nothing is sent twice.

#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "common/log_lines.hpp"
#include "custom/log_lines.hpp"
#include "standard/log_lines.hpp"
#include "tests/drill/drill.hpp"
#include "tests/support/fake_fhir.hpp"
#include "tests/support/fake_upstream.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/pg_cluster.hpp"

namespace tavrin::drill {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Exams FO-<from> to FO-<to>: an order for the dispatcher (issuer 'H') and a
// final report for the sync service (issuer 'P'), with the reporting doctor
// the verification asks about. Inserts each exam once, whatever became of an
// earlier attempt's answer.
std::string examsSQL(int from, int to) {
    const std::string range = "generate_series(" + std::to_string(from) + ", " + std::to_string(to) + ") AS g";
    return "INSERT INTO middleware.examorder (patient_id, patient_name, order_control, accession_number, study_name, "
           "modality, order_datetime) SELECT 'MRN-' || g, 'Failover', 'NW', 'FO-' || g, 'CT Thorax', 'CT', "
           "'2024-03-09 10:00:00' FROM " +
           range +
           " WHERE NOT EXISTS (SELECT 1 FROM middleware.examorder e WHERE e.accession_number = 'FO-' || g);"
           "INSERT INTO middleware.\"diagnosticReport\" (id, performer) SELECT 'FO-' || g, 'DR-1' FROM " +
           range +
           " ON CONFLICT (id) DO NOTHING;"
           "INSERT INTO middleware.examreport (accession_number, confirm_date_time, report, report_status, issuer) "
           "SELECT 'FO-' || g, '2024-03-09 11:00:00', 'Cor dan pulmo normal.', 'C', 'P' FROM " +
           range + " WHERE NOT EXISTS (SELECT 1 FROM middleware.examreport r WHERE r.accession_number = 'FO-' || g)";
}

// The cluster, the database, the peers and the three services.
struct FailoverLoad {
    explicit FailoverLoad(bool relayed) : cluster(relayed), db(cluster.url()) {
        verifier.answer(201, "{}");
        for (int i = 0; i < 2; ++i) {
            auto env = testing::standardEnv(testing::freePort());
            env["DB_HOST"] = cluster.conninfo(db.name(), true);
            env["FHIR_URL"] = fhir.baseURL();
            env["DCM4CHEE_PATIENTS_URL"] = pacs.baseURL() + "pacs/patients";
            env["LOG_LEVEL"] = "debug";
            dispatchers.push_back(std::make_unique<Service>(TAVRINMIDDLE_BIN, env));
        }
        sync = std::make_unique<Service>(
            TAVRINMIDDLE_CUSTOM_BIN,
            std::map<std::string, std::string>{{"DB_HOST", cluster.conninfo(db.name(), false)},
                                               {"HEALTH_SERVER_PORT", std::to_string(testing::freePort())},
                                               {"SYNC_INTERVAL", "200ms"},
                                               {"DB_STATEMENT_TIMEOUT", "2s"},
                                               {"EXAMREPORT_SYNC", "true"},
                                               {"RAVELO_REPORT", "true"},
                                               {"RAVELO_REPORT_X_API_KEY", "drill-key"},
                                               {"RAVELO_REPORT_VERIFY_URL", verifier.baseURL() + "verify"}});
    }

    void awaitStart() {
        for (auto& d : dispatchers) {
            ASSERT_TRUE(d->process().waitForMessage(tavrin::logline::kPollerStarted, 30s)) << d->process().stdoutText();
        }
        ASSERT_TRUE(sync->process().waitForMessage(tavrin::logline::kSyncLoopStarting, 30s))
            << sync->process().stdoutText();
    }

    // Inserts the exams in bursts, each burst tried again until it gets
    // through (the database may be failing over). With `local`, the inserts
    // do not wait for the standby (new rows keep coming while the WAL stream
    // is held); they may then be lost in the failover, and topUp inserts them
    // again.
    void insertInBursts(int exams, int bursts, bool local = false) {
        for (int burst = 0; burst < bursts; ++burst) {
            const std::string statements = std::string(local ? "SET synchronous_commit = local;" : "") +
                                           examsSQL(burst * exams / bursts + 1, (burst + 1) * exams / bursts);
            while (true) {
                try {
                    db.sql(statements);
                    break;
                } catch (const std::exception&) {
                    std::this_thread::sleep_for(100ms);
                }
            }
            inserted = (burst + 1) * exams / bursts;
            std::this_thread::sleep_for(100ms);
        }
    }

    // Every exam that a failover lost, inserted again.
    void topUp(int exams) {
        while (true) {
            try {
                db.sql(examsSQL(1, exams));
                return;
            } catch (const std::exception&) {
                std::this_thread::sleep_for(100ms);
            }
        }
    }

    // Stops the primary as in a crash and promotes the standby; returns the
    // wall-clock moment the standby took writes (seconds since the epoch).
    std::string failOver() {
        cluster.stopPrimary("immediate");
        const auto killed = Clock::now();
        cluster.promoteStandby();
        promotionTook = Clock::now() - killed;
        return fmt::format("{:.3f}",
                           std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count());
    }

    long count(const std::string& sql) {
        long n = -1;
        testing::eventually(
            [&] {
                try {
                    n = number(db, sql);
                    return true;
                } catch (const std::exception&) {
                    return false;
                }
            },
            30s);
        return n;
    }

    // Whether every exam's order and report has its result (delivered or
    // failed): nothing waits and nothing stays claimed.
    bool drained(int exams) {
        return count("SELECT count(*) FROM middleware.examorder WHERE if_flag = 1 AND result IN (1, 2)") == exams &&
               count("SELECT count(*) FROM middleware.examreport WHERE if_flag = 1 AND result IN (1, 2)") == exams;
    }

    // Seconds from `promoted` to the first claim of `table` that the new
    // primary recorded.
    std::string firstClaimAfter(const std::string& table, const std::string& promoted) {
        return scalar(db, "SELECT round(extract(epoch FROM min(claimed_at) - to_timestamp(" + promoted +
                              "))::numeric, 2) || ' s' FROM middleware.row_journal WHERE work_table = '" + table +
                              "' AND claimed_at >= to_timestamp(" + promoted + ")");
    }

    // Log lines of every service with message `msg`.
    long logged(const std::string& msg) const {
        long n = sync->count(msg);
        for (const auto& d : dispatchers) n += d->count(msg);
        return n;
    }

    void expectEveryRowDeliveredOnce(int exams) {
        for (auto& d : dispatchers) EXPECT_TRUE(d->running()) << "a dispatcher ended";
        EXPECT_TRUE(sync->running()) << "the sync service ended";
        EXPECT_EQ(count("SELECT count(*) FROM middleware.examorder"), exams);
        EXPECT_EQ(count("SELECT count(*) FROM middleware.examorder WHERE result = 2"), 0)
            << "orders failed although the FHIR server answered every call: "
            << scalar(db,
                      "SELECT string_agg(id || ': ' || coalesce(error, '?'), '; ') FROM middleware.examorder o "
                      "LEFT JOIN middleware.row_journal j ON j.work_table = 'examorder' AND j.row_id = o.id "
                      "WHERE o.result = 2");
        EXPECT_EQ(count("SELECT count(*) FROM middleware.examorder WHERE if_flag = 1 AND result = 1"), exams);
        EXPECT_EQ(count("SELECT count(*) FROM middleware.examreport WHERE if_flag = 1 AND result = 1"), exams);
        EXPECT_EQ(count("SELECT count(*) FROM middleware.examorder WHERE if_flag = 1 AND result = 0") +
                      count("SELECT count(*) FROM middleware.examreport WHERE if_flag = 1 AND result = 0"),
                  0)
            << "rows stranded: claimed without a result";
        const Sendings writes = serviceRequestWrites(fhir);
        EXPECT_EQ(writes.things, static_cast<std::size_t>(exams)) << "accession numbers without a ServiceRequest";
        EXPECT_EQ(writes.again, 0) << "ServiceRequests written more than once";
        const Sendings verified = verifications(verifier);
        EXPECT_EQ(verified.things, static_cast<std::size_t>(exams)) << "reports never verified";
        EXPECT_EQ(verified.again, 0) << "reports verified more than once";
    }

    testing::PGCluster cluster;
    testing::TestDatabase db;
    testing::FakeFHIR fhir;
    testing::FakeUpstream pacs;
    testing::FakeUpstream verifier;
    std::vector<std::unique_ptr<Service>> dispatchers;
    std::unique_ptr<Service> sync;
    std::atomic<int> inserted{0};
    Clock::duration promotionTook{};
};

TEST(PGFailoverDrill, TheServicesRideThroughAFailoverToTheSynchronousStandby) {
    TAVRIN_REQUIRE_PG();
    const int exams = setting("DRILL_FAILOVER_EXAMS", 300);
    const auto started = Clock::now();
    FailoverLoad load(false);
    load.awaitStart();
    if (::testing::Test::HasFatalFailure()) return;

    const auto loaded = Clock::now();
    std::jthread inserter([&] { load.insertInBursts(exams, 15); });
    while (load.inserted < exams / 2) std::this_thread::sleep_for(10ms);
    const std::string promoted = load.failOver();
    inserter.join();

    const bool drained = testing::eventually([&] { return load.drained(exams); }, 60s);
    const auto took = Clock::now() - loaded;
    ASSERT_TRUE(drained) << scalar(load.db,
                                   "SELECT string_agg(if_flag || ',' || result || ':' || count, ' ') FROM "
                                   "(SELECT if_flag, result, count(*) FROM middleware.examorder GROUP BY 1, "
                                   "2) c");
    load.expectEveryRowDeliveredOnce(exams);

    report("failover", "exams (orders + reports), dispatchers, sync services", std::to_string(exams) + ", 2, 1");
    report("failover", "primary stopped -m immediate to standby promoted", seconds(load.promotionTook));
    report("failover", "promotion to the first order claim on the new primary",
           load.firstClaimAfter("examorder", promoted));
    report("failover", "promotion to the first report claim on the new primary",
           load.firstClaimAfter("examreport", promoted));
    report("failover", "first insert to the last outcome", seconds(took));
    report("failover", "whole drill (servers, services, load, failover, drain)", seconds(Clock::now() - started));
    report("failover", "rows given back to waiting", std::to_string(load.logged(tavrin::logline::kClaimedRowReleased)));
    report("failover", "outcomes written after a retry",
           std::to_string(load.logged(tavrin::logline::kRowOutcomeWrittenAfterRetry)));
}

TEST(PGFailoverDrill, ClaimsInDoubtWhenTheWALStreamWasHeldAreSettledSafely) {
    TAVRIN_REQUIRE_PG();
    const int exams = setting("DRILL_FAILOVER_EXAMS", 300);
    const auto held = std::chrono::milliseconds(setting("DRILL_HOLD_MS", 4500));
    const auto started = Clock::now();
    FailoverLoad load(true);
    load.verifier.delayAnswers(15ms);  // a batch takes a while
    load.awaitStart();
    if (::testing::Test::HasFatalFailure()) return;

    const auto loaded = Clock::now();
    std::jthread inserter([&] { load.insertInBursts(exams, 15, true); });
    while (load.inserted < exams / 3) std::this_thread::sleep_for(10ms);
    // The sync service in the middle of a batch, so that the results it
    // writes next are among those held.
    for (const auto until = Clock::now() + 5s; Clock::now() < until;) {
        if (load.count("SELECT count(*) FROM middleware.examreport WHERE if_flag = 1 AND result = 0") >= 3) break;
    }
    // From now on no commit reaches the standby: the services' commits wait
    // for it until their statement deadlines cancel the waits. New rows keep
    // coming (their inserts do not wait).
    load.cluster.relay()->silence(true);
    std::this_thread::sleep_for(held);
    const std::string promoted = load.failOver();
    inserter.join();
    load.topUp(exams);

    const bool drained = testing::eventually([&] { return load.drained(exams); }, 90s);
    const auto took = Clock::now() - loaded;
    ASSERT_TRUE(drained) << scalar(load.db,
                                   "SELECT 'orders ' || (SELECT string_agg(if_flag || ',' || result || ':' || "
                                   "count, ' ') FROM (SELECT if_flag, result, count(*) FROM "
                                   "middleware.examorder GROUP BY 1, 2) c) || ', reports ' || (SELECT "
                                   "string_agg(if_flag || ',' || result || ':' || count, ' ') FROM (SELECT "
                                   "if_flag, result, count(*) FROM middleware.examreport GROUP BY 1, 2) r)");
    load.expectEveryRowDeliveredOnce(exams);

    report("in doubt", "exams (orders + reports), WAL stream held before the crash",
           std::to_string(exams) + ", " + seconds(held));
    report("in doubt", "claims failed or in doubt (dispatchers)",
           std::to_string(load.dispatchers[0]->count(tavrin::logline::kOrderClaimStatementFailed) +
                          load.dispatchers[1]->count(tavrin::logline::kOrderClaimStatementFailed)));
    report("in doubt", "batch claims failed or in doubt (sync service)",
           std::to_string(load.sync->count(tavrin::logline::kReportBatchNotClaimed)));
    report("in doubt", "rows given back to waiting", std::to_string(load.logged(tavrin::logline::kClaimedRowReleased)));
    report("in doubt", "settlements owed, then done", std::to_string(load.logged(tavrin::logline::kOwedWriteDone)));
    report("in doubt", "promotion to the first order claim on the new primary",
           load.firstClaimAfter("examorder", promoted));
    report("in doubt", "first insert to the last outcome", seconds(took));
    report("in doubt", "whole drill", seconds(Clock::now() - started));
}

}  // namespace
}  // namespace tavrin::drill
