/*
 * Runs the sync manager against a real database, from claiming waiting rows to handing them to the
 * handlers and recording what became of them. A cycle claims a batch of reports, gives each one to
 * the handlers in order, then does the same for orders. FakeHandler notes each call in the test's
 * shared list and answers from a script, so tests can compare that list with the rows'
 * "if_flag,result" pair and with the row journal. Later tests break the flow by stopping it,
 * cutting a connection or restarting the server, and check which rows return to waiting.
 */
#include "custom/sync/sync_manager.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <future>
#include <latch>
#include <set>
#include <stdexcept>
#include <thread>

#include "common/log/masking_sink.hpp"
#include "common/log_lines.hpp"
#include "common/text/secrets.hpp"
#include "custom/handlers.hpp"
#include "custom/log_lines.hpp"
#include "custom/sync/customer_handler.hpp"
#include "tests/custom/sync_database_fixture.hpp"
#include "tests/support/fake_upstream.hpp"
#include "tests/support/fault_proxy.hpp"

namespace tavrin::custom {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using testing::LogCapture;

// A handler that records what it is given, in a call list shared by all
// handlers of a test, and answers as scripted.
struct FakeHandler final : CustomerSyncHandler {
    // The call list is held by reference, so it has to outlive the handler. Sharing one list is
    // what makes the order of calls across several handlers visible.
    FakeHandler(std::string label, std::vector<std::string>& calls) : label(std::move(label)), calls(calls) {}

    void close() override { calls.push_back(label + " close"); }
    std::string name() const override { return label; }
    bool handlesExamReports() const override { return takesReports; }
    bool handlesExamOrders() const override { return takesOrders; }
    // The call is noted before the script runs, so it is recorded even if the script throws.
    // Without a script the handler reports success but writes no result.
    Result<void> processExamOrder(const Context&, ClaimedOrder& order) override {
        calls.push_back(label + " order " + std::to_string(order.record().id));
        return onOrder ? onOrder(order.record()) : Result<void>();
    }
    Result<void> processExamReport(const Context& ctx, ClaimedReport& report) override {
        calls.push_back(label + " report " + std::to_string(report.record().id));
        // This script wins over onReport and is the only one that gets the claim itself and the
        // context, which it needs to write a result or to react to a stop.
        if (onClaimedReport) return onClaimedReport(ctx, report);
        return onReport ? onReport(report.record()) : Result<void>();
    }

    std::string label;
    std::vector<std::string>& calls;
    bool takesReports = true;
    bool takesOrders = true;
    std::function<Result<void>(const Context&, ClaimedReport&)> onClaimedReport;
    std::function<Result<void>(const ExamReport&)> onReport;
    std::function<Result<void>(const ExamOrder&)> onOrder;
};

// Each test owns one call list that its handlers write to. The helpers turn that list, or a query
// on the work tables, into lists of id strings that can be compared directly.
struct SyncManagerTest : testing::SyncDatabaseTest {
    std::vector<std::string> calls;

    // A manager whose handlers are `handlers`, in this order.
    std::unique_ptr<SyncManager> managerWith(std::vector<std::unique_ptr<CustomerSyncHandler>> handlers,
                                             Config cfg = baseConfig()) {
        // The handlers come ready made, so the customer switches in the configuration have no say
        // in which of them run here.
        return std::make_unique<SyncManager>(*dbManager, syncSettings(cfg), logs.logger(), std::move(handlers));
    }
    std::unique_ptr<SyncManager> managerWithRecorder(Config cfg = baseConfig()) {
        std::vector<std::unique_ptr<CustomerSyncHandler>> handlers;
        handlers.push_back(std::make_unique<FakeHandler>("rec", calls));
        return managerWith(std::move(handlers), std::move(cfg));
    }

    // The ids of the calls of one kind ("report" or "order"), in call order.
    std::vector<std::string> idsGiven(std::string_view kind) const {
        std::vector<std::string> ids;
        // The spaces on both sides keep a label from matching: in "reports only report 5" the
        // search passes over "reports" and finds " report ", which leaves "5". A close call
        // contains neither marker and is left out.
        const std::string marker = " " + std::string(kind) + " ";
        for (const std::string& call : calls) {
            if (const auto at = call.find(marker); at != std::string::npos)
                ids.push_back(call.substr(at + marker.size()));
        }
        return ids;
    }

    std::vector<std::string> idsWhere(std::string_view table, const std::string& condition) const {
        // The database joins the ids with commas in ascending order, and coalesce turns "no rows"
        // into an empty string, for which the loop below does not run.
        const std::string list = sql("SELECT coalesce(string_agg(id::text, ',' ORDER BY id), '') FROM middleware." +
                                     std::string(table) + " WHERE " + condition);
        std::vector<std::string> ids;
        for (std::size_t start = 0; start < list.size();) {
            // The last id has no comma after it; find then returns npos, and min cuts that to the
            // length. For "12,15" the first round takes 0 to 2 and the second 3 to 5; start
            // becomes 6 and the loop ends.
            const auto end = std::min(list.find(',', start), list.size());
            ids.push_back(list.substr(start, end - start));
            start = end + 1;
        }
        return ids;
    }
};

TEST_F(SyncManagerTest, MakeSyncManagerBuildsTheHandlersAndNeedsAPool) {
    Config cfg = baseConfig();
    cfg.raveloReportEnabled = true;
    auto manager = makeSyncManager(Context(), logs.logger(), *dbManager, cfg);
    ASSERT_TRUE(manager) << manager.error().message();
    ASSERT_EQ(linesWith(tavrin::logline::kCustomerSyncsInitialized).size(), 1u);
    EXPECT_EQ(linesWith(tavrin::logline::kCustomerSyncsInitialized)[0]["count"], 1);
    ASSERT_EQ(linesWith(tavrin::logline::kCustomerSyncEnabled).size(), 1u);
    EXPECT_EQ(linesWith(tavrin::logline::kCustomerSyncEnabled)[0]["name"], "ravelo_report");

    // This handler needs a database address that the configuration lacks. Its refusal fails the
    // whole manager, and each layer puts its own context in front of the message.
    cfg.torvalenReportEnabled = true;
    auto refused = makeSyncManager(Context(), logs.logger(), *dbManager, cfg);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(),
              "initializing customer syncs: creating sync for torvalen_report: initializing Torvalen for "
              "torvalen_report: database_url not found in config for Torvalen sync");

    dbManager->close();  // no pool any more
    // The plain configuration switches on no failing handler, so this error can only come from the
    // missing pool.
    auto noPool = makeSyncManager(Context(), logs.logger(), *dbManager, baseConfig());
    ASSERT_FALSE(noPool);
    EXPECT_EQ(noPool.error().message(), "database connection not available");
}

// With 150 rows of each kind waiting, a limit of 100 splits the work into a cycle of 100, one of
// 50 and an empty one. Each kind has its own limit; reports do not use up the share of the orders.
TEST_F(SyncManagerTest, ClaimsAtMostAHundredWaitingRowsLowestIDsFirst) {
    // Rows of the other service come first and must never be taken.
    const std::string foreignReport =
        sql("INSERT INTO middleware.examreport (accession_number, confirm_date_time, report, issuer, if_flag) "
            "VALUES ('H-1', '2024-01-01', 'x', 'H', 0) RETURNING id");
    const std::string foreignOrder =
        sql("INSERT INTO middleware.examorder (patient_id, order_control, modality, issuer, if_flag) "
            "VALUES ('P', 'NW', 'CR', 'H', 0) RETURNING id");
    // The rows are inserted after the other service's, so their ids are higher, and a claim that
    // ignored the issuer would take the foreign rows first.
    sql("INSERT INTO middleware.examreport (accession_number, confirm_date_time, report, issuer, if_flag, result) "
        "SELECT 'ACC-' || g, '2024-03-09 08:30:00', 'r', 'P', 0, 0 FROM generate_series(1, 150) g");
    sql("INSERT INTO middleware.examorder (patient_id, order_control, modality, accession_number, issuer, if_flag, "
        "result) SELECT 'P', 'SN', 'CR', 'ACC-' || g, 'P', 0, 0 FROM generate_series(1, 150) g");
    // Rewrite the lowest rows so that they lie last in the table: the claim
    // must still hand them out first.
    sql("UPDATE middleware.examreport SET report = 'moved' WHERE id IN (SELECT id FROM middleware.examreport "
        "WHERE issuer = 'P' ORDER BY id LIMIT 10)");
    // Read after the rewrite and sorted by id, these lists are the expected order, independent of
    // where the rows now lie in the table.
    const auto waitingReports = idsWhere("examreport", "issuer = 'P'");
    const auto waitingOrders = idsWhere("examorder", "issuer = 'P'");
    auto manager = managerWithRecorder();

    ASSERT_TRUE(manager->runSyncCycle(Context()));
    EXPECT_EQ(idsGiven("report"), std::vector<std::string>(waitingReports.begin(), waitingReports.begin() + 100));
    EXPECT_EQ(idsGiven("order"), std::vector<std::string>(waitingOrders.begin(), waitingOrders.begin() + 100));
    // Reports before orders.
    EXPECT_EQ(calls[99], "rec report " + waitingReports[99]);
    // Calls 0 to 99 are the hundred reports, so index 100 is the first order.
    EXPECT_EQ(calls[100], "rec order " + waitingOrders[0]);
    EXPECT_EQ(linesWith(tavrin::logline::kReportBatchStarting)[0]["report_count"], 100);
    EXPECT_EQ(linesWith(tavrin::logline::kOrderBatchStarting)[0]["order_count"], 100);

    calls.clear();
    ASSERT_TRUE(manager->runSyncCycle(Context()));
    EXPECT_EQ(idsGiven("report"), std::vector<std::string>(waitingReports.begin() + 100, waitingReports.end()));
    EXPECT_EQ(idsGiven("order"), std::vector<std::string>(waitingOrders.begin() + 100, waitingOrders.end()));

    // An empty queue is a normal cycle: it succeeds, calls no handler and logs one line per kind.
    calls.clear();
    ASSERT_TRUE(manager->runSyncCycle(Context()));
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(linesWith(tavrin::logline::kNoReportsWaiting).size(), 1u);
    EXPECT_EQ(linesWith(tavrin::logline::kNoOrdersWaiting).size(), 1u);

    // Taken rows keep the result the handlers gave them (none here).
    EXPECT_EQ(sql("SELECT count(*) FROM middleware.examreport WHERE issuer = 'P' AND (if_flag, result) = (1, 0)"),
              "150");
    // After three cycles the other service's rows are still unclaimed, even though the last cycle
    // had room for them.
    EXPECT_EQ(protocol("examreport", foreignReport), "0,0");
    EXPECT_EQ(protocol("examorder", foreignOrder), "0,0");

    // The claimed values reach the handlers as read.
    const auto fetched = linesWith(tavrin::logline::kClaimedReportRead);
    // All 150 lines are there because the capture is not emptied between cycles; index 0 is thus
    // from the first batch.
    ASSERT_EQ(fetched.size(), 150u);
    EXPECT_EQ(fetched[0]["confirm_date_time"], "2024-03-09T08:30:00Z");
    EXPECT_EQ(linesWith(tavrin::logline::kClaimedOrderRead)[0]["order_control"], "SN");
    // A column without a value is logged as JSON null, so it can be told from an empty text.
    EXPECT_EQ(linesWith(tavrin::logline::kClaimedOrderRead)[0]["order_datetime"], nullptr);
}

TEST_F(SyncManagerTest, TakesOnlyRowsCreatedAtOrAfterTheStartTime) {
    // The start is 2025-01-01 00:00:00 at +07:00, i.e. 2024-12-31 17:00:00 UTC.
    const auto insert = [&](std::string_view table, const std::string& created) {
        if (table == "examreport") {
            return sql(
                "INSERT INTO middleware.examreport (create_date, accession_number, confirm_date_time, report, "
                "issuer, if_flag) VALUES ('" +
                created + "', 'A', '2024-01-01', 'r', 'P', 0) RETURNING id");
        }
        return sql(
            "INSERT INTO middleware.examorder (create_date, patient_id, order_control, modality, issuer, "
            "if_flag) VALUES ('" +
            created + "', 'P', 'SN', 'CR', 'P', 0) RETURNING id");
    };
    Config cfg = baseConfig();
    cfg.syncDateTimeStart = ZonedTime{SysNanos{std::chrono::sys_days{2024y / 12 / 31} + 17h}, 7h};
    auto manager = managerWithRecorder(cfg);

    for (const std::string_view table : {"examreport", "examorder"}) {
        // One second before the start, exactly at it and seven hours after it. The middle row
        // shows that the limit is inclusive. The last reads 00:00 in UTC, so a start compared
        // without its offset would wrongly drop the middle row.
        const std::string before = insert(table, "2024-12-31 16:59:59+00");
        const std::string at = insert(table, "2024-12-31 17:00:00+00");
        const std::string after = insert(table, "2025-01-01 00:00:00+00");
        calls.clear();
        ASSERT_TRUE(manager->runSyncCycle(Context()));
        EXPECT_EQ(idsGiven(table == "examreport" ? "report" : "order"), (std::vector<std::string>{at, after})) << table;
        // A row from before the start is not marked or failed, it simply stays in the waiting
        // state.
        EXPECT_EQ(protocol(table, before), "0,0") << table;
    }
}

TEST_F(SyncManagerTest, ConcurrentClaimantsNeverShareARow) {
    sql("INSERT INTO middleware.examreport (accession_number, confirm_date_time, report, issuer, if_flag) "
        "SELECT 'ACC-' || g, '2024-03-09', 'r', 'P', 0 FROM generate_series(1, 300) g");
    // Two services: each with its own connection manager and pool.
    db::DBConnectionManager otherManager(Context(), db->plainURL(), log::Logger());
    ASSERT_TRUE(otherManager.connect());
    // Neither manager has a handler. A full cycle would therefore claim nothing, so the threads
    // below call the claiming step directly.
    SyncManager first(*dbManager, syncSettings(baseConfig()), log::Logger(), {});
    SyncManager second(otherManager, syncSettings(baseConfig()), log::Logger(), {});

    // Both threads wait here until the other has arrived, so that their claims overlap instead of
    // running one after the other.
    std::latch go(2);
    const auto drain = [&go](SyncManager& manager) {
        std::vector<std::int64_t> ids;
        go.arrive_and_wait();
        while (true) {
            auto batch = manager.fetchAndMarkExamReports(Context());
            // An exception is stored in the future and thrown again by get(), which brings a
            // failed claim to the test's thread. The ASSERT macros cannot be used here, as they
            // need a function that returns nothing.
            if (!batch) throw std::runtime_error(batch.error().message());
            // An empty batch means that this claimant is done. With 300 rows and at most 100 per
            // batch, several rounds are needed.
            if (batch->empty()) return ids;
            for (ClaimedReport& r : *batch) {
                ids.push_back(r.record().id);
                // Each claim is settled before its batch goes out of scope, and the last check of
                // the test wants no row back at flag 0.
                r.settle();
            }
        }
    };
    auto a = std::async(std::launch::async, drain, std::ref(first));
    auto b = std::async(std::launch::async, drain, std::ref(second));
    const auto idsA = a.get();
    const auto idsB = b.get();
    otherManager.close();

    std::set<std::int64_t> all(idsA.begin(), idsA.end());
    all.insert(idsB.begin(), idsB.end());
    // The two counts catch different faults. One row given out twice makes the sum 301 while the
    // set stays at 300; if another row were lost as well, the sum would be 300 again but the set
    // only 299.
    EXPECT_EQ(idsA.size() + idsB.size(), 300u) << "a row was handed out twice";
    EXPECT_EQ(all.size(), 300u);
    EXPECT_EQ(sql("SELECT count(*) FROM middleware.examreport WHERE if_flag = 0"), "0");
}

TEST_F(SyncManagerTest, AnUnreadableRowFailsAloneAndTheRestOfTheBatchIsProcessed) {
    // The table normally forbids a NULL here, so the constraint has to go before an unreadable
    // order can be stored.
    sql("ALTER TABLE middleware.examorder ALTER COLUMN order_control DROP NOT NULL");
    const std::string report1 = insertReport("R-1");
    // The second argument becomes the report text, and a NULL there is what the manager cannot
    // read.
    const std::string badReport = insertReport("R-2", "NULL");
    const std::string report3 = insertReport("R-3");
    const std::string order1 =
        sql("INSERT INTO middleware.examorder (patient_id, order_control, modality, issuer, if_flag, result) "
            "VALUES ('P', 'SN', 'CR', 'P', 0, 0), ('P', NULL, 'CR', 'P', 0, 0) RETURNING id");
    // The statement inserts two rows but only the first id comes back. The second is taken to be
    // the next number, which holds as long as nothing else inserts orders at the same time.
    const std::string badOrder = std::to_string(std::stoll(order1) + 1);
    auto manager = managerWithRecorder();

    ASSERT_TRUE(manager->runSyncCycle(Context()));
    // The bad row sits between two good ones, so a manager that gave up at the first unreadable
    // row would lose the third report.
    EXPECT_EQ(idsGiven("report"), (std::vector<std::string>{report1, report3}));
    EXPECT_EQ(idsGiven("order"), std::vector<std::string>{order1});
    // The row was claimed and then failed by the manager itself, since no handler ever saw it. It
    // does not go back to waiting, where it would fail again in each cycle.
    EXPECT_EQ(protocol("examreport", badReport), "1,2");
    EXPECT_EQ(protocol("examorder", badOrder), "1,2");
    EXPECT_EQ(protocol("examreport", report1), "1,0");  // the handler's business

    const auto reportLine = linesWith(tavrin::logline::kClaimedReportUnreadable);
    ASSERT_EQ(reportLine.size(), 1u);
    EXPECT_EQ(reportLine[0]["id"], std::stoll(badReport));
    EXPECT_THAT(reportLine[0]["error"].get<std::string>(), ::testing::HasSubstr("report"));
    const auto orderLine = linesWith(tavrin::logline::kClaimedOrderUnreadable);
    ASSERT_EQ(orderLine.size(), 1u);
    EXPECT_EQ(orderLine[0]["id"], std::stoll(badOrder));
    EXPECT_THAT(orderLine[0]["error"].get<std::string>(), ::testing::HasSubstr("order_control"));
    // One bad row is reported by itself and must not be logged as a failure of the whole claim.
    EXPECT_TRUE(linesWith(tavrin::logline::kReportBatchNotClaimed).empty());
}

TEST_F(SyncManagerTest, AFailingHandlerDoesNotKeepTheItemFromTheNextOnes) {
    const std::string report = insertReport("R-1");
    const std::string order =
        sql("INSERT INTO middleware.examorder (patient_id, order_control, modality, issuer, if_flag) "
            "VALUES ('P', 'SN', 'CR', 'P', 0) RETURNING id");  // no accession number
    std::vector<std::unique_ptr<CustomerSyncHandler>> handlers;
    // The scripts are set before the handler is moved into the list, since the pointer is empty
    // after that.
    auto failing = std::make_unique<FakeHandler>("failing", calls);
    failing->onReport = [](const ExamReport&) { return Result<void>(fail("verification refused")); };
    failing->onOrder = [](const ExamOrder&) { return Result<void>(fail("order refused")); };
    auto throwing = std::make_unique<FakeHandler>("throwing", calls);
    // Only the report script throws. For orders this handler has no script and succeeds, so the
    // order's single failure comes from the first handler.
    throwing->onReport = [](const ExamReport&) -> Result<void> { throw std::runtime_error("bug"); };
    handlers.push_back(std::move(failing));
    handlers.push_back(std::move(throwing));
    handlers.push_back(std::make_unique<FakeHandler>("last", calls));
    auto manager = managerWith(std::move(handlers));

    ASSERT_TRUE(manager->runSyncCycle(Context()));
    // Each item visits the three handlers in list order, and neither the returned error nor the
    // exception keeps the last one from its turn.
    EXPECT_THAT(calls, ElementsAre("failing report " + report, "throwing report " + report, "last report " + report,
                                   "failing order " + order, "throwing order " + order, "last order " + order));

    const auto reportFailure = linesWith(tavrin::logline::kReportCustomerSyncFailed);
    ASSERT_EQ(reportFailure.size(), 1u);
    EXPECT_EQ(reportFailure[0]["customer"], "failing");
    EXPECT_EQ(reportFailure[0]["accession_number"], "R-1");
    EXPECT_EQ(reportFailure[0]["error"], "verification refused");
    const auto orderFailure = linesWith(tavrin::logline::kOrderCustomerSyncFailed);
    ASSERT_EQ(orderFailure.size(), 1u);
    EXPECT_EQ(orderFailure[0]["accession_number"], nullptr);
    EXPECT_EQ(orderFailure[0]["error"], "order refused");
    // An exception gets a line of its own kind and does not count among the ordinary failures, of
    // which there was exactly one above.
    const auto fault = linesWith(tavrin::logline::kCustomerSyncFaulted);
    ASSERT_EQ(fault.size(), 1u);
    EXPECT_EQ(fault[0]["customer"], "throwing");
    EXPECT_EQ(fault[0]["panic"], "bug");
    // The fault marks its row failed; a handler's error leaves the row to the handler.
    EXPECT_EQ(sql("SELECT result FROM middleware.examreport WHERE id = " + report), "2");
    EXPECT_EQ(sql("SELECT result FROM middleware.examorder WHERE id = " + order), "0");

    calls.clear();
    manager->close();
    // Closing reaches each handler once, in list order, including the two that had failed.
    EXPECT_THAT(calls, ElementsAre("failing close", "throwing close", "last close"));
}

TEST_F(SyncManagerTest, TheLoopWaitsOneIntervalAndStopsWhenCancelled) {
    Config cfg = baseConfig();
    // Long enough for the check after 200 ms to fall well inside the first wait, and for the
    // report to be inserted before the first cycle is due.
    cfg.syncInterval = 700ms;
    // The loop's thread records the call before it sets `given`; this thread
    // reads the record only after seeing it set.
    std::atomic<bool> given = false;
    std::vector<std::unique_ptr<CustomerSyncHandler>> handlers;
    auto recorder = std::make_unique<FakeHandler>("rec", calls);
    recorder->onReport = [&](const ExamReport&) -> Result<void> {
        given = true;
        return {};
    };
    handlers.push_back(std::move(recorder));
    auto manager = managerWith(std::move(handlers), cfg);
    auto [ctx, stop] = Context().withCancel();
    auto loop = std::async(std::launch::async, [&, ctx = ctx] { return manager->runSyncLoop(ctx); });

    std::this_thread::sleep_for(200ms);
    ASSERT_EQ(linesWith(tavrin::logline::kSyncLoopStarting).size(), 1u);
    const auto started = linesWith(tavrin::logline::kSyncLoopStarting)[0];
    // The interval is logged in nanoseconds: 700 ms is 700,000,000.
    EXPECT_EQ(started["interval"], 700'000'000);
    EXPECT_EQ(started["examreport_sync"], true);
    EXPECT_EQ(started["examorder_sync"], true);
    // No rows exist yet, so a cycle would have logged that nothing was waiting. The missing line
    // shows that the loop waits first and works afterwards.
    EXPECT_TRUE(linesWith(tavrin::logline::kNoReportsWaiting).empty()) << "the first cycle ran at once";

    const std::string report = insertReport("R-1");
    // Polls for at most 100 times 50 ms, about five seconds, and leaves as soon as the report has
    // arrived.
    for (int i = 0; i < 100 && !given; ++i) std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(given);
    // The loop is still running, but its only row has been claimed, so later cycles have nothing
    // to add to the list while it is read here.
    EXPECT_EQ(idsGiven("report"), std::vector<std::string>{report});

    stop.request_stop();
    // The time limit turns a loop that ignores the stop into a failed check before get() would
    // block on it.
    ASSERT_EQ(loop.wait_for(5s), std::future_status::ready);
    auto stopped = loop.get();
    ASSERT_FALSE(stopped);
    // A stopped loop ends with an error, never with success, and the tag lets the caller tell a
    // requested stop from a real failure.
    EXPECT_TRUE(is(stopped.error(), kCancelledTag));
    ASSERT_EQ(linesWith(tavrin::logline::kSyncLoopStopped).size(), 1u);
    EXPECT_EQ(linesWith(tavrin::logline::kSyncLoopStopped)[0]["reason"], "context cancelled");
}

// A stop in the middle of a batch: no further batch is claimed, the rows
// already handled keep their outcome, and when the drain deadline cuts the
// work, the row under way and every row not reached go back to waiting. A
// later cycle hands them out again.
TEST_F(SyncManagerTest, AStopMidBatchGivesBackWhatItDidNotFinish) {
    std::vector<std::string> reports;
    for (int i = 1; i <= 10; ++i) reports.push_back(insertReport("R-" + std::to_string(i)));
    const std::string order = insertOrder("R-1");
    sql("UPDATE middleware.examorder SET order_control = 'SN' WHERE id = " + order);

    auto [work, cut] = Context().withCancel();
    // The intake context is a child of the work context: stopping it leaves the work running,
    // whereas cutting the work ends both.
    auto [intake, stopIntake] = work.withCancel();
    std::vector<std::unique_ptr<CustomerSyncHandler>> handlers;
    auto recorder = std::make_unique<FakeHandler>("rec", calls);
    int handled = 0;
    recorder->onClaimedReport = [&, stopIntake = stopIntake, cut = cut](const Context& ctx,
                                                                        ClaimedReport& report) mutable -> Result<void> {
        // Counts across both cycles, and the stops below depend on the exact values 1 and 4.
        ++handled;
        if (handled == 1) stopIntake.request_stop();  // the stop signal: the batch goes on
        if (handled == 4) {
            cut.request_stop();  // the drain deadline, while the fourth report is under way
            // The fourth report fails because of the stop and not on its own account, so it must
            // be given back and not marked as failed.
            return fail(ctx.stopReason());
        }
        return report.writeResult(db::RowResult::Delivered);
    };
    handlers.push_back(std::move(recorder));
    auto manager = managerWith(std::move(handlers));

    // The first context decides whether another batch may be claimed, the second whether claimed
    // work goes on. Being stopped is no error for the cycle, which still returns success.
    ASSERT_TRUE(manager->runSyncCycle(StopContexts(intake, work)));
    EXPECT_EQ(handled, 4);
    // Reports 1 to 3 were delivered before the cut and keep 1,1. The fourth and the six not
    // reached are back at 0,0, which makes the seven released rows counted below.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(protocol("examreport", reports[i]), "1,1") << i;
    for (int i = 3; i < 10; ++i) EXPECT_EQ(protocol("examreport", reports[i]), "0,0") << i;
    EXPECT_EQ(protocol("examorder", order), "0,0") << "no batch may be claimed after the stop";
    EXPECT_EQ(linesWith(tavrin::logline::kClaimedRowReleased).size(), 7u);
    // The journal keeps the count of the earlier claim, but the claim time is cleared and no end
    // is recorded, so a released row looks neither claimed nor finished.
    EXPECT_EQ(sql("SELECT count(*) FROM middleware.row_journal WHERE work_table = 'examreport' AND claims = 1 AND "
                  "claimed_at IS NULL AND finished_at IS NULL"),
              "7");

    // After the restart the rest is handled.
    calls.clear();
    // Starting from 10, the next call counts as 11, so neither of the two stops is triggered
    // again.
    handled = 10;
    ASSERT_TRUE(manager->runSyncCycle(Context()));
    EXPECT_EQ(idsGiven("report"), std::vector<std::string>(reports.begin() + 3, reports.end()));
    EXPECT_EQ(idsGiven("order"), std::vector<std::string>{order});
    for (const std::string& id : reports) EXPECT_EQ(protocol("examreport", id), "1,1");
    // The first three rows needed one claim each; the other seven were claimed, released and
    // claimed again, which gives 2. All ten end with result 1.
    EXPECT_EQ(sql("SELECT string_agg(claims || ':' || result, ',' ORDER BY row_id) FROM middleware.row_journal "
                  "WHERE work_table = 'examreport'"),
              "1:1,1:1,1:1,2:1,2:1,2:1,2:1,2:1,2:1,2:1");
}

// A kind switched on that no handler takes is not claimed: its rows wait for
// a configuration that handles them instead of being taken and dropped.
TEST_F(SyncManagerTest, AKindNoHandlerTakesIsLeftWaiting) {
    const std::string report = insertReport("R-1");
    const std::string order = insertOrder("R-1");
    std::vector<std::unique_ptr<CustomerSyncHandler>> handlers;
    auto reportsOnly = std::make_unique<FakeHandler>("reports only", calls);
    // The fake takes both kinds unless told otherwise; switching orders off leaves the order with
    // no taker at all.
    reportsOnly->takesOrders = false;
    handlers.push_back(std::move(reportsOnly));
    auto manager = managerWith(std::move(handlers));

    ASSERT_TRUE(manager->runSyncCycle(Context()));
    EXPECT_EQ(idsGiven("report"), std::vector<std::string>{report});
    EXPECT_TRUE(idsGiven("order").empty());
    EXPECT_EQ(protocol("examorder", order), "0,0");

    // A real configuration says so at start.
    Config cfg = baseConfig();
    // The one handler switched on here takes reports only, while the sync of orders stays enabled.
    // This mismatch is what the warning names, together with the setting to change.
    cfg.raveloReportEnabled = true;
    ASSERT_TRUE(makeSyncManager(Context(), logs.logger(), *dbManager, cfg));
    const auto warned = linesWith(tavrin::logline::kOrdersWithoutHandler);
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0]["setting"], "EXAMORDER_SYNC");
    EXPECT_TRUE(linesWith(tavrin::logline::kReportsWithoutHandler).empty());
}

// A batch claim whose commit lost its answer: the batch is not handed to the
// handlers (the claimant cannot be sure it holds it), and the rows the claim
// took are given back, to be claimed by the next cycle.
TEST_F(SyncManagerTest, ABatchWhoseCommitLostItsAnswerIsGivenBack) {
    const std::string direct = db->plainURL();
    // The searched text is 10 characters long, so this is the position of the port's first digit;
    // the port runs from there to the next slash.
    const auto at = direct.find("127.0.0.1:") + 10;
    testing::FaultProxy proxy(static_cast<unsigned short>(std::stoi(direct.substr(at, direct.find('/', at) - at))));
    // The manager's own connections go through the proxy, which can cut them at a chosen moment.
    db::DBConnectionManager proxied(Context(), testing::withPort(direct, proxy.port()), log::Logger());
    ASSERT_TRUE(proxied.connect());
    std::vector<std::string> reports;
    for (int i = 1; i <= 3; ++i) reports.push_back(insertReport("R-" + std::to_string(i)));

    Config cfg = baseConfig();
    // Giving rows back must not depend on the connection that was just lost, so this address goes
    // around the proxy.
    cfg.databaseURL = direct;  // the write-back's fresh connections
    std::vector<std::unique_ptr<CustomerSyncHandler>> handlers;
    handlers.push_back(std::make_unique<FakeHandler>("rec", calls));
    SyncManager manager(proxied, syncSettings(cfg), logs.logger(), std::move(handlers));

    proxy.cutAfter("COMMIT");
    // The commit has reached the database but its answer never comes back. The cycle reports
    // success all the same: the failed claim is logged and the loop can go on.
    ASSERT_TRUE(manager.runSyncCycle(Context()));
    EXPECT_EQ(proxy.cuts(), 1);
    // The handlers see nothing. Otherwise the rows given back could be delivered now and once more
    // by the next cycle.
    EXPECT_TRUE(calls.empty());
    for (const std::string& id : reports) EXPECT_EQ(protocol("examreport", id), "0,0");
    EXPECT_EQ(linesWith(tavrin::logline::kClaimedRowReleased).size(), 3u);
    EXPECT_EQ(linesWith(tavrin::logline::kReportBatchNotClaimed).size(), 1u);

    ASSERT_TRUE(manager.runSyncCycle(Context()));
    // The second claim runs over a working connection and finds the same three rows in their old
    // order.
    EXPECT_EQ(idsGiven("report"), reports);
    proxied.close();
}

// The whole service path through a database restart: the failed batch asks
// for a reconnection, cycles are skipped while the database is away, and the
// verification handler, built before the restart, works on the new pool.
TEST(SyncManagerRestart, HandlersKeepWorkingAfterTheDatabaseCameBack) {
    // This test stops its database server, so it starts one for itself instead of using the
    // fixture and its database.
    TAVRIN_REQUIRE_PG();
    testing::PGServer server;
    testing::TestDatabase database(server.url());
    // The connection manager logs into a separate capture, so the counts below cover only the sync
    // manager and its handlers.
    LogCapture logs;
    LogCapture managerLogs;
    db::DBConnectionManager dbManager(Context(), database.plainURL(), managerLogs.logger(),
                                      db::ManagerTiming{60s, 500ms, 1s, 50ms, 300ms});
    ASSERT_TRUE(dbManager.connect());
    testing::FakeUpstream verifier;
    verifier.answer(201, "{}");

    Config cfg = testing::SyncDatabaseTest::baseConfig();
    // With orders off, each cycle makes a single claim, and one failed cycle gives exactly one
    // failure line.
    cfg.examOrderSyncEnabled = false;
    cfg.raveloReportEnabled = true;
    cfg.raveloReportXAPIKey = "k";
    cfg.raveloReportVerifyURL = verifier.baseURL() + "verify";
    cfg.raveloRetryAttempts = 1;
    auto manager = makeSyncManager(Context(), logs.logger(), dbManager, cfg);
    ASSERT_TRUE(manager) << manager.error().message();

    // The verification needs more than the report: an exam order with the same accession number
    // must exist, or the report fails before the upstream is called. The diagnostic report row
    // supplies a performer.
    const auto insertReportFor = [&](const std::string& accession) {
        database.sql(
            "INSERT INTO middleware.examorder (patient_id, order_control, modality, accession_number) "
            "VALUES ('P', 'NW', 'CR', '" +
            accession + "')");
        database.sql("INSERT INTO middleware.\"diagnosticReport\" (id, performer) VALUES ('" + accession + "', 'd')");
        return *database.sql(
            "INSERT INTO middleware.examreport (accession_number, confirm_date_time, report) "
            "VALUES ('" +
            accession + "', '2024-03-09', 'r') RETURNING id");
    };
    const auto resultOf = [&](const std::string& id) {
        return *database.sql("SELECT result FROM middleware.examreport WHERE id = " + id);
    };
    const auto waitFor = [](const std::function<bool()>& condition) {
        // Checks up to 300 times at 50 ms apart, about 15 seconds in all. The condition is asked
        // once more at the end, so a change during the last sleep still counts.
        for (int i = 0; i < 300 && !condition(); ++i) std::this_thread::sleep_for(50ms);
        return condition();
    };

    const std::string before = insertReportFor("ACC-1");
    ASSERT_TRUE((*manager)->runSyncCycle(Context()));
    EXPECT_EQ(resultOf(before), "1");

    server.stop();
    ASSERT_TRUE((*manager)->runSyncCycle(Context()));  // still believed connected: the batch fails
    // Takes a new copy of the messages at each call, which lets the later check see whether the
    // number has grown.
    const auto failed = [&] {
        std::vector<std::string> all = logs.messages();
        return std::count(all.begin(), all.end(), tavrin::logline::kReportBatchNotClaimed);
    };
    EXPECT_EQ(failed(), 1);
    ASSERT_TRUE(waitFor([&] { return !dbManager.isConnected(); })) << "no reconnection was requested";
    // Now the manager knows that the database is away, so it skips the cycle instead of trying a
    // claim that must fail. Skipping counts as success too.
    ASSERT_TRUE((*manager)->runSyncCycle(Context()));
    const auto messages = logs.messages();
    EXPECT_EQ(std::count(messages.begin(), messages.end(), tavrin::logline::kSyncCycleSkippedNotConnected), 1);
    EXPECT_EQ(failed(), 1);  // skipped, not attempted

    server.start();
    // The new report can only be inserted, and the cycle only be run, once the connection manager
    // has a pool again.
    ASSERT_TRUE(waitFor([&] { return dbManager.isConnected(); }));
    const std::string after = insertReportFor("ACC-2");
    ASSERT_TRUE((*manager)->runSyncCycle(Context()));
    EXPECT_EQ(resultOf(after), "1");
    // One request per report: the cycles during the outage claimed nothing and so never reached
    // the upstream.
    EXPECT_EQ(verifier.requests().size(), 2u);
    (*manager)->close();
    dbManager.close();
}

// The row journal of a batch: each report's claim and fate, a handler's
// failure with its error text masked as the log lines mask it, a skip as an
// end without an outcome.
TEST_F(SyncManagerTest, RowJournalKeepsEachReportsFate) {
    const std::string synced = insertReport("R-OK");
    const std::string failed = insertReport("R-FAIL");
    const std::string skipped = insertReport("R-SKIP");
    text::SecretSet secrets;
    secrets.add("s3cretKey");
    // The masking is judged by the text in the journal, not by log lines, so the lines themselves
    // can be thrown away.
    struct Discard final : log::Sink {
        void write(std::string_view) override {}
    };
    // The same masking logger goes to settleReport and to the manager, because an error text must
    // be masked before it is stored in the journal.
    const log::Logger masking(log::maskingSink(std::make_shared<Discard>(), secrets), log::Level::Debug);
    std::vector<std::unique_ptr<CustomerSyncHandler>> handlers;
    auto handler = std::make_unique<FakeHandler>("rec", calls);
    handler->onClaimedReport = [&](const Context&, ClaimedReport& report) {
        const std::string& accession = report.record().accessionNumber;
        Result<Handled> outcome = Handled::Done;
        if (accession == "R-FAIL") {
            // The text carries a user and password inside the URL and a key as a parameter. Only
            // the key was added to the secret set, so the user part has to be recognised by its
            // place in the URL.
            outcome =
                fail(Error("verification refused: Get \"https://user:pw@verify.example/check?apikey=s3cretKey\""));
        } else if (accession == "R-SKIP") {
            outcome = Handled::Skipped;
        }
        return settleReport(report, outcome, masking);
    };
    handlers.push_back(std::move(handler));
    auto manager = std::make_unique<SyncManager>(*dbManager, syncSettings(baseConfig()), masking, std::move(handlers));

    ASSERT_TRUE(manager->runSyncCycle(Context()));
    // Joins the four facts with bars: result, error or the word NULL, number of claims, and
    // whether the row ended no earlier than it was claimed. The coalesce is needed because joining
    // with a NULL would make the whole line NULL.
    const auto journal = [&](const std::string& id) {
        return sql(
            "SELECT result || '|' || coalesce(error, 'NULL') || '|' || claims || '|' || "
            "(claimed_at IS NOT NULL AND finished_at >= claimed_at) FROM middleware.row_journal "
            "WHERE work_table = 'examreport' AND row_id = " +
            id);
    };
    EXPECT_EQ(journal(synced), "1|NULL|1|true");
    EXPECT_EQ(journal(failed), "2|verification refused: Get \"https://****@verify.example/check?apikey=****\"|1|true");
    // A skipped row has an end time but keeps result 0 and no error. This sets it apart from a
    // released row, which has no end time at all.
    EXPECT_EQ(journal(skipped), "0|NULL|1|true");
    // The flag stays 1, so a skip is final: the row does not return to waiting and the next cycle
    // will not claim it.
    EXPECT_EQ(protocol("examreport", skipped), "1,0");
}

}  // namespace
}  // namespace tavrin::custom
