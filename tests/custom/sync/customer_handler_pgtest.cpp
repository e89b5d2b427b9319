/*
 * Checks against a test database how a handler's outcome becomes the result code of a claimed row.
 * Done ends as result 1, an error as 2, and a skip writes nothing; settleReport and settleOrder
 * apply this mapping, after which the test closes the row with settle(). Two tests call these
 * functions directly on rows made by claimed(), the other two go through processReport and
 * processOrder with whole handlers. Expectations are read back as "if_flag,result" through
 * protocol() and as log lines from a capture shared by all calls of one test.
 */
#include "custom/sync/customer_handler.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>

#include "custom/connectors/his_report_writer.hpp"
#include "custom/connectors/verification.hpp"
#include "custom/log_lines.hpp"
#include "tests/custom/sync_database_fixture.hpp"
#include "tests/support/fake_upstream.hpp"

namespace tavrin::custom {

namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// An order connector that counts its calls and succeeds.
class CountingOrderHandler final : public OrderHandler {
public:
    CountingOrderHandler(MiddlewareDatabase middleware, const log::Logger& logger)
        : OrderHandler(kTypeTorvalenOrder, std::move(middleware), logger) {}
    int calls = 0;

protected:
    Result<Handled> syncOrder(const Context&, ExamOrder) override {
        ++calls;
        return Handled::Done;
    }
};

struct CustomerHandlerTest : testing::SyncDatabaseTest {
    // Takes the place of a real wait and returns at once, so no test here spends time sleeping.
    static bool noPause(const Context&, std::chrono::nanoseconds) { return true; }
};

TEST_F(CustomerHandlerTest, TheConnectorsOutcomeBecomesTheResultCode) {
    struct Case {
        const char* name;
        Result<Handled> outcome;
        std::string protocol;  // if_flag,result afterwards
        const char* line;      // the handler's own line for it
        bool failed;
    };
    const std::vector<Case> cases = {
        {"success", Handled::Done, "1,1", tavrin::logline::kReportSynced, false},
        {"error", fail("service down"), "1,2", nullptr, true},
        {"skip", Handled::Skipped, "1,7", tavrin::logline::kRowSkippedByConnector, false},
    };
    const log::Logger logger = handlerLogger(logs.logger(), kTypeRaveloReport);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = insertReport("ACC-1");
        // Result 7 is a value no case writes, so finding it again proves that the skip left the
        // column alone. Starting from 0 could not tell an untouched row from one rewritten with 0.
        sql("UPDATE middleware.examreport SET if_flag = 1, result = 7 WHERE id = " + id);
        auto row = claimed(reportRow(id, "ACC-1"));
        auto done = settleReport(row, c.outcome, logger);
        row.settle();
        EXPECT_EQ(done.has_value(), !c.failed);
        if (c.failed) {
            EXPECT_EQ(done.error().message(), "service down");  // unchanged
        }
        EXPECT_EQ(protocol("examreport", id), c.protocol);
    }
    // The capture holds the lines of all three cases, so a size of 1 also shows that neither the
    // error nor the skip was logged as a success.
    const auto synced = linesWith(tavrin::logline::kReportSynced);
    ASSERT_EQ(synced.size(), 1u);
    EXPECT_EQ(synced[0]["customer"], "ravelo_report");
    EXPECT_EQ(synced[0]["type"], "ravelo_report");
    EXPECT_EQ(synced[0]["result"], 1);
    const auto skipped = linesWith(tavrin::logline::kRowSkippedByConnector);
    ASSERT_EQ(skipped.size(), 1u);
    EXPECT_EQ(skipped[0]["reason"], "skip processing - no result update needed");

    // Orders: the same mapping on examOrder.
    const std::string order = insertOrder("ACC-9");
    ExamOrder o;
    o.id = std::stoll(order);
    // One order row serves all three outcomes, so their sequence matters: the skip comes first,
    // while result is still 0, then the error makes it 2 and the success overwrites that with 1.
    // The flag stays 0 throughout, because settling writes only the result.
    const auto settle = [&](Result<Handled> outcome) {
        auto row = claimed(o);
        auto done = settleOrder(row, std::move(outcome), logger);
        row.settle();
        return done;
    };
    ASSERT_TRUE(settle(Handled::Skipped));
    EXPECT_EQ(protocol("examorder", order), "0,0");
    ASSERT_FALSE(settle(fail("writer down")));
    EXPECT_EQ(protocol("examorder", order), "0,2");
    ASSERT_TRUE(settle(Handled::Done));
    EXPECT_EQ(protocol("examorder", order), "0,1");
    // The order carries nothing but an id, and its missing accession number is logged as JSON
    // null, not as an empty string.
    EXPECT_EQ(linesWith(tavrin::logline::kOrderSynced)[0]["accession_number"], nullptr);
}

TEST_F(CustomerHandlerTest, AFailedResultWriteIsLoggedButDoesNotChangeTheOutcome) {
    const log::Logger logger = handlerLogger(logs.logger(), kTypeRaveloReport);
    const ExamReport report = reportRow("5", "ACC-1");
    // The schema does not exist, so writing the result must fail whatever the outcome was.
    auto row = claimed(report, Context(), "nosuchschema");
    EXPECT_TRUE(settleReport(row, Handled::Done, logger));
    row.settle();
    auto again = claimed(report, Context(), "nosuchschema");
    auto failed = settleReport(again, fail("service down"), logger);
    again.settle();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "service down");

    const auto writeErrors = linesWith(tavrin::logline::kReportResultNotWritten);
    ASSERT_EQ(writeErrors.size(), 2u);
    EXPECT_EQ(writeErrors[0]["result"], 1);
    EXPECT_EQ(writeErrors[1]["result"], 2);
    EXPECT_THAT(writeErrors[0]["error"].get<std::string>(), ::testing::HasSubstr("nosuchschema"));
    // Only the success adds this second line, and the ordinary success line still appears beside
    // it.
    ASSERT_EQ(linesWith(tavrin::logline::kReportSyncedResultNotWritten).size(), 1u);
    EXPECT_EQ(linesWith(tavrin::logline::kReportSynced).size(), 1u);
}

TEST_F(CustomerHandlerTest, AReportWithoutAnExamOrderFailsBeforeAnyConnectorRuns) {
    testing::FakeUpstream verifier;
    verifier.answer(201, "{}");
    // The upstream is ready to accept a verification, so only the missing exam order can make this
    // report fail.
    ReportVerification sync({"k", verifier.baseURL(), 2}, middleware(), logs.logger(), noPause);
    const std::string id = insertReport("NO-ORDER");
    auto done = processReport(sync, reportRow(id, "NO-ORDER"));
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().message(), "fetching exam order for accession NO-ORDER: no rows in result set");
    // The flag is 0 because the row was inserted and never claimed by a manager; the failure
    // itself writes only the 2.
    EXPECT_EQ(protocol("examreport", id), "0,2");
    EXPECT_THAT(verifier.requests(), IsEmpty());
}

TEST_F(CustomerHandlerTest, ItemsAHandlerDoesNotTakeAreLeftAlone) {
    // The order writer given a report: not even the pool is asked for.
    std::atomic<int> poolRequests = 0;
    // The pool source counts its calls, which makes even a lookup without any query visible.
    CountingOrderHandler orderWriter(MiddlewareDatabase{[&] {
                                                            ++poolRequests;
                                                            return dbManager->pool();
                                                        },
                                                        "middleware", nullptr},
                                     logs.logger());
    const std::string report = insertReport("ACC-1");
    // A report is not this handler's business, and that counts as success, not as an error.
    EXPECT_TRUE(processReport(orderWriter, reportRow(report, "ACC-1")));
    EXPECT_EQ(poolRequests, 0);
    EXPECT_EQ(orderWriter.calls, 0);
    EXPECT_THAT(logs.lines(), IsEmpty());

    // Orders for the report handlers: one debug line each, nothing written.
    const std::string order = insertOrder("ACC-1");
    ExamOrder o;
    o.id = std::stoll(order);
    ReportVerification verification({"k", "http://127.0.0.1:1/", 2}, middleware(), logs.logger(), noPause);
    HISReportWriter reportWriter({}, nullptr, middleware(), logs.logger());
    EXPECT_TRUE(processOrder(verification, o));
    EXPECT_TRUE(processOrder(reportWriter, o));
    EXPECT_EQ(protocol("examreport", report), "0,0");
    EXPECT_EQ(protocol("examorder", order), "0,0");
    std::vector<std::string> types;
    // The capture was still empty after the report above, so these lines come from the two orders
    // alone.
    for (const auto& line : logs.lines()) {
        EXPECT_EQ(line["msg"], tavrin::logline::kOrderIgnoredByReportSync);
        types.push_back(line["type"]);
    }
    EXPECT_THAT(types, ElementsAre("ravelo_report", "torvalen_report"));
}

}  // namespace
}  // namespace tavrin::custom
