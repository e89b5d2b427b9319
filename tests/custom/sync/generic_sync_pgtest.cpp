/*
 * Checks one configurable handler class, GenericCustomerSync, whose type string selects what it
 * does with reports and orders. The tests follow it from configuration to outcome:
 * CustomerSyncFactory turns the settings into configurations, NewGenericCustomerSync validates and
 * builds a handler from each, and processing ends by writing a result code to the row.
 * GenericCustomerSyncProbe reaches the settling step alone, so outcomes can be fed in without a
 * connector. Rows live in a test database, and the expectations combine their "if_flag,result"
 * pair with the captured log lines.
 */
#include "custom/sync/generic_sync.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>

#include "custom/sync/customer_sync_factory.hpp"
#include "tests/custom/sync_database_fixture.hpp"
#include "tests/custom/generic_sync_probe.hpp"
#include "tests/support/fake_upstream.hpp"

namespace tavrin::custom {


namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Adds to the database fixture a way to build handlers directly and a report with known contents,
// so that a test states only what differs from these defaults.
struct GenericSyncTest : testing::SyncDatabaseTest {
    // Builds the handler through its constructor, which accepts missing settings; the refusals
    // come from NewGenericCustomerSync. The type doubles as the configuration's name, and both go
    // into the logger's fields, which is how later checks tell whose line they are reading.
    std::unique_ptr<GenericCustomerSync> handler(std::string type, std::map<std::string, std::string> settings = {},
                                                 std::int64_t timeCorrection = 0,
                                                 std::string schema = "middleware") {
        CustomerSyncConfig config{type, true, type, timeCorrection, std::move(settings)};
        return std::make_unique<GenericCustomerSync>(currentPool(), config,
                                                     logs.logger().with("customer", type, "type", type), schema);
    }

    // The id must be that of the stored row, because the result is written back by it. The
    // confirmation time is 08:30 at offset zero, the starting point for the time corrections
    // checked further down.
    ExamReport reportRow(const std::string& id, const std::string& accession) const {
        ExamReport r;
        r.ID = std::stoll(id);
        r.AccessionNumber = accession;
        r.ConfirmDateTime = ZonedTime{SysNanos{std::chrono::sys_days{2024y / 3 / 9} + 8h + 30min}, 0s};
        r.Report = "Normal thorax";
        r.ReportStatus = "C";
        return r;
    }
};

TEST_F(GenericSyncTest, TheConnectorsOutcomeBecomesTheResultCode) {
    // The skip marker sits under two layers of context, so the handler has to search the whole
    // error chain. Comparing only the outermost error would turn this skip into a failure with
    // result 2.
    const Error skipTwice = wrap("writer", wrap("status is not final", ErrSkipProcessing()));
    struct Case {
        const char* name;
        Result<void> outcome;
        std::string protocol;  // if_flag,result afterwards
        const char* line;      // the handler's own line for it
        bool failed;
    };
    const std::vector<Case> cases = {
        {"success", Result<void>(), "1,1", "ℹ️ ✔️ successfully synced data", false},
        {"error", fail("service down"), "1,2", nullptr, true},
        {"skip wrapped twice", fail(skipTwice), "1,7", "⚙️ skipped processing - no result update", false},
    };
    auto sync = handler("ravelo_report");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = insertReport("ACC-1");
        // The row starts at 7, a value no outcome here writes, so "1,7" afterwards means that the
        // skip wrote nothing at all. A start at 0 would leave that open.
        sql("UPDATE middleware.examreport SET if_flag = 1, result = 7 WHERE id = " + id);
        // The probe hands the outcome straight to the settling step, so no connector runs and the
        // outcome is the only thing that varies between the cases.
        auto done = GenericCustomerSyncProbe::settleReport(*sync, claimed(reportRow(id, "ACC-1")), c.outcome);
        EXPECT_EQ(done.has_value(), !c.failed);
        if (c.failed) {
            EXPECT_EQ(done.error().message(), "service down");  // unchanged
        }
        EXPECT_EQ(protocol("examreport", id), c.protocol);
    }
    const auto synced = linesWith("ℹ️ ✔️ successfully synced data");
    ASSERT_EQ(synced.size(), 1u);
    EXPECT_EQ(synced[0]["customer"], "ravelo_report");
    EXPECT_EQ(synced[0]["type"], "ravelo_report");
    EXPECT_EQ(synced[0]["result"], 1);
    const auto skipped = linesWith("⚙️ skipped processing - no result update");
    ASSERT_EQ(skipped.size(), 1u);
    // The reason is the full chain, outermost context first, so the log tells why the row was
    // skipped and not only that it was.
    EXPECT_EQ(skipped[0]["reason"], "writer: status is not final: skip processing - no result update needed");

    // Orders: the same mapping on examOrder.
    const std::string order = insertOrder("ACC-9");
    ExamOrder o;
    o.ID = std::stoll(order);
    // All three outcomes hit the same row, and the skip has to come first: it must leave the
    // initial 0 in place, which would be hidden once the later calls have written 2 and then 1.
    ASSERT_TRUE(GenericCustomerSyncProbe::settleOrder(*sync, claimed(o), fail(skipTwice)));
    EXPECT_EQ(protocol("examorder", order), "0,0");
    ASSERT_FALSE(GenericCustomerSyncProbe::settleOrder(*sync, claimed(o), fail("writer down")));
    EXPECT_EQ(protocol("examorder", order), "0,2");
    ASSERT_TRUE(GenericCustomerSyncProbe::settleOrder(*sync, claimed(o), Result<void>()));
    EXPECT_EQ(protocol("examorder", order), "0,1");
    // Only the id was set on the order, and the absent accession number must show up as JSON null.
    EXPECT_EQ(linesWith("ℹ️ ✔️ successfully synced order data")[0]["accession_number"], nullptr);
}

TEST_F(GenericSyncTest, AFailedResultWriteIsLoggedButDoesNotChangeTheOutcome) {
    auto sync = handler("ravelo_report");
    const ExamReport report = reportRow("5", "ACC-1");
    // The missing schema makes the result write fail, yet the call still reports success: the
    // delivery has happened, and an error here would misreport it.
    EXPECT_TRUE(GenericCustomerSyncProbe::settleReport(*sync, claimed(report, Context(), "nosuchschema"),
                                                       Result<void>()));
    auto failed = GenericCustomerSyncProbe::settleReport(*sync, claimed(report, Context(), "nosuchschema"),
                                                         fail("service down"));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "service down");

    // Both calls tried to write, first 1 and then 2, so each failed write can be told apart by the
    // code it was carrying.
    const auto writeErrors = linesWith("❌ failed to update exam report result");
    ASSERT_EQ(writeErrors.size(), 2u);
    EXPECT_EQ(writeErrors[0]["result"], 1);
    EXPECT_EQ(writeErrors[1]["result"], 2);
    EXPECT_THAT(writeErrors[0]["error"].get<std::string>(), ::testing::HasSubstr("nosuchschema"));
    // This warning belongs to the success path alone: of the two failed writes, only the one after
    // a successful outcome adds it.
    ASSERT_EQ(linesWith("⚠️ failed to update exam report result").size(), 1u);
    EXPECT_EQ(linesWith("ℹ️ ✔️ successfully synced data").size(), 1u);
}

TEST_F(GenericSyncTest, AReportWithoutAnExamOrderFailsBeforeAnyConnectorRuns) {
    testing::FakeUpstream verifier;
    verifier.answer(201, "{}");
    // One connector would call out over HTTP and the other would only log, so the two need
    // different evidence that they were not reached: no upstream request for the first, no
    // placeholder line for the second.
    for (const std::string type : {"ravelo_report", "api"}) {
        SCOPED_TRACE(type);
        auto sync = handler(type, {{"x_api_key", "k"}, {"verify_url", verifier.baseUrl()}, {"api_url", "http://x"}});
        // Replaces the pause between attempts with nothing, so that a connector reached by mistake
        // would not slow the test down with waits.
        sync->setPause([](const Context&, std::chrono::nanoseconds) {});
        const std::string id = insertReport("NO-ORDER");
        auto done = processReport(*sync, reportRow(id, "NO-ORDER"));
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error().message(), "fetching exam order for accession NO-ORDER: no rows in result set");
        // The failed lookup is settled like a connector's error: result 2 is written, while the
        // flag keeps the 0 it was inserted with.
        EXPECT_EQ(protocol("examreport", id), "0,2");
    }
    EXPECT_THAT(verifier.requests(), IsEmpty());
    EXPECT_THAT(linesWith("ℹ️ API call (placeholder)"), IsEmpty());
}

TEST_F(GenericSyncTest, ItemsAHandlerDoesNotTakeAreLeftAlone) {
    // The order writer given a report: not even the pool is asked for.
    std::atomic<int> poolRequests = 0;
    // The pool source counts each request for a pool, so the test notices database access even if
    // no query follows.
    GenericCustomerSync orderWriter(
        [&] {
            ++poolRequests;
            return dbManager->GetPool();
        },
        CustomerSyncConfig{"torvalen_order", true, "torvalen_order", 0, {}}, logs.logger(), "middleware");
    const std::string report = insertReport("ACC-1");
    EXPECT_TRUE(processReport(orderWriter, reportRow(report, "ACC-1")));
    EXPECT_EQ(poolRequests, 0);
    EXPECT_THAT(logs.lines(), IsEmpty());

    // Orders for the report handlers: one debug line each, nothing written.
    const std::string order = insertOrder("ACC-1");
    ExamOrder o;
    o.ID = std::stoll(order);
    // No settings are given, which is enough here: an order is turned away before a report handler
    // would need its address, key or path.
    for (const std::string type : {"ravelo_report", "torvalen_report", "api"}) {
        EXPECT_TRUE(processOrder(*handler(type), o));
    }
    EXPECT_EQ(protocol("examreport", report), "0,0");
    EXPECT_EQ(protocol("examorder", order), "0,0");
    std::vector<std::string> types;
    for (const auto& line : logs.lines()) {
        EXPECT_EQ(line["msg"], "⚙️ ProcessExamOrder not implemented for this sync type");
        types.push_back(line["type"]);
    }
    EXPECT_THAT(types, ElementsAre("ravelo_report", "torvalen_report", "api"));
}

TEST_F(GenericSyncTest, PlaceholdersOnlyLogWhatTheyWouldSend) {
    // The order's patient_id and field1 differ on purpose, so the output shows which of the two is
    // sent. The NULL study code checks that a missing value becomes empty text.
    const std::string order = sql(
        "INSERT INTO middleware.examorder (patient_id, order_control, modality, accession_number, field1, study_code) "
        "VALUES ('P', 'NW', 'CR', 'ACC-1', 'RM-1', NULL) RETURNING id");
    const std::string report = insertReport("ACC-1");

    // The correction of 7 is in hours: 08:30 on the report becomes 15:30 in the data sent. The
    // result is tested twice because creation can succeed and still give a null handler.
    auto api = NewGenericCustomerSync(Context(), logs.logger(),
                                      {"api", true, "api", 7, {{"api_url", "http://his/api"}, {"api_key", "s3cret"}}},
                                      currentPool(), "middleware");
    ASSERT_TRUE(api && *api);
    ASSERT_TRUE(processReport(**api, reportRow(report, "ACC-1")));
    const auto call = linesWith("ℹ️ API call (placeholder)");
    ASSERT_EQ(call.size(), 1u);
    EXPECT_EQ(call[0]["url"], "http://his/api");
    // The log says only whether a key is set; the last check of this test searches the raw lines
    // for the key itself.
    EXPECT_EQ(call[0]["api_key_set"], true);
    // The patient_id entry holds RM-1, which is the order's field1 and not its patient_id column.
    // Entries are sorted by key, and the NULL study code leaves nothing after its colon.
    EXPECT_EQ(call[0]["data"],
              "[accession_number:ACC-1 patient_id:RM-1 report:Normal thorax report_datetime:2024-03-09T15:30:00Z "
              "study_code:]");

    // A negative correction moves the time back: 08:30 minus 2 hours gives the 06:30 in the
    // expected line below.
    auto file = NewGenericCustomerSync(Context(), logs.logger(), {"file", true, "file", -2, {{"file_path", "/x"}}},
                                       currentPool(), "middleware");
    ASSERT_TRUE(file && *file);
    ASSERT_TRUE(processReport(**file, reportRow(report, "ACC-1")));
    const auto write = linesWith("ℹ️ file write (placeholder)");
    ASSERT_EQ(write.size(), 1u);
    EXPECT_EQ(write[0]["path"], "/x");
    // Only the length is logged, so the expected line is spelled out and measured. It has 51
    // characters, counting the empty study code between two bars as none and the closing newline
    // as one.
    EXPECT_EQ(write[0]["data_length"], std::string("RM-1|ACC-1||2024-03-09 06:30:00|Normal thorax|file\n").size());
    EXPECT_EQ(protocol("examreport", report), "0,1");
    EXPECT_EQ(protocol("examorder", order), "0,0");

    for (const auto& line : logs.rawLines()) EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
}

TEST_F(GenericSyncTest, CreationRefusesWhatCannotBeSetUp) {
    struct Case {
        CustomerSyncConfig config;
        std::string error;
    };
    // Each message begins with the handler's name and then states the missing setting; the second
    // case uses a name that differs from its type to show which one is printed. An unknown type is
    // refused without that prefix.
    const std::vector<Case> cases = {
        {{"api", true, "api", 0, {}}, "initializing API for api: api_url not found in config for API sync"},
        {{"f", true, "file", 0, {}}, "initializing File for f: file_path not found in config for File sync"},
        {{"torvalen_order", true, "torvalen_order", 0, {}},
         "initializing Torvalen for torvalen_order: database_url not found in config for Torvalen sync"},
        {{"x", true, "fax", 0, {}}, "unsupported sync type: fax"},
    };
    for (const Case& c : cases) {
        auto made = NewGenericCustomerSync(Context(), logs.logger(), c.config, currentPool(), "middleware");
        ASSERT_FALSE(made) << c.config.Type;
        EXPECT_EQ(made.error().message(), c.error);
    }
    // A switched-off configuration gives no handler and no error.
    auto off = NewGenericCustomerSync(Context(), logs.logger(), {"api", false, "api", 0, {}}, currentPool(), "m");
    ASSERT_TRUE(off);
    // Success with a null handler means "nothing to run", so a caller has to check the pointer as
    // well as the result.
    EXPECT_EQ(*off, nullptr);
}

TEST_F(GenericSyncTest, TheFactoryBuildsTheSwitchedOnHandlersInItsFixedOrder) {
    Config cfg = baseConfig();
    cfg.TorvalenReportEnabled = true;
    cfg.TorvalenOrderEnabled = true;
    cfg.RaveloReportEnabled = true;
    cfg.TorvalenDatabaseURL = "his:pw@tcp(127.0.0.1:1)/his";
    cfg.TorvalenOrderFHIRMode = "api";
    cfg.TorvalenTimeCorrection = 7;
    cfg.TorvalenRetryAttempts = 3;
    cfg.FHIRURL = "http://fhir/";
    cfg.RaveloReportXAPIKey = "key";
    cfg.RaveloReportVerifyURL = "http://v/verify";
    cfg.RaveloRetryAttempts = 4;
    // Building the configurations opens no connection, so they can be compared even though the
    // database address in them leads nowhere.
    const auto configs = CustomerSyncFactory(logs.logger(), cfg).getCustomerConfigs();
    ASSERT_EQ(configs.size(), 3u);
    EXPECT_EQ(configs[0].Name, "torvalen_report");
    EXPECT_EQ(configs[0].TimeCorrection, 7);
    EXPECT_EQ(configs[0].Config, (std::map<std::string, std::string>{{"database_url", "his:pw@tcp(127.0.0.1:1)/his"},
                                                                     {"database_timeout_ms", "30000"}}));
    EXPECT_EQ(configs[1].Type, "torvalen_order");
    EXPECT_EQ(configs[1].Config, (std::map<std::string, std::string>{{"database_url", "his:pw@tcp(127.0.0.1:1)/his"},
                                                                     {"database_timeout_ms", "30000"},
                                                                     {"fhir_mode", "api"},
                                                                     {"fhir_url", "http://fhir/"},
                                                                     {"retry_attempts", "3"}}));
    EXPECT_EQ(configs[2].Name, "ravelo_report");
    EXPECT_EQ(configs[2].TimeCorrection, 0);
    // Numbers travel as decimal text, and the time correction set above applies to the two HIS
    // handlers' settings, not to this one.
    EXPECT_EQ(configs[2].Config, (std::map<std::string, std::string>{
                                     {"retry_attempts", "4"}, {"verify_url", "http://v/verify"}, {"x_api_key", "key"}}));

    // Nothing answers at the HIS address, so the HIS writers cannot be set
    // up; the first refusal ends the list.
    auto refused = CustomerSyncFactory(logs.logger(), cfg).CreateCustomerSyncs(Context(), currentPool());
    ASSERT_FALSE(refused);
    EXPECT_THAT(refused.error().message(),
                ::testing::StartsWith("creating sync for torvalen_report: initializing Torvalen for torvalen_report: "
                                      "torvalen mysql ping failed: "));
    // With the first handler off, the next one in the list fails in the same way, which shows that
    // the refusal above came from the list's first entry and hid this one.
    cfg.TorvalenReportEnabled = false;
    EXPECT_THAT(CustomerSyncFactory(logs.logger(), cfg).CreateCustomerSyncs(Context(), currentPool()).error().message(),
                ::testing::StartsWith("creating sync for torvalen_order: initializing Torvalen for torvalen_order: "
                                      "torvalen mysql ping failed: "));

    cfg.TorvalenOrderEnabled = false;
    auto made = CustomerSyncFactory(logs.logger(), cfg).CreateCustomerSyncs(Context(), currentPool());
    ASSERT_TRUE(made) << made.error().message();
    ASSERT_EQ(made->size(), 1u);
    EXPECT_EQ((*made)[0]->GetName(), "ravelo_report");
    EXPECT_TRUE((*made)[0]->IsEnabled());
    const CustomerConfig summary = (*made)[0]->GetConfig();
    EXPECT_EQ(summary.Name, "ravelo_report");
    // This handler has no database of its own, so its summary leaves the address empty.
    EXPECT_EQ(summary.DatabaseURL, "");

    // Nothing switched on is a valid setup and yields an empty list, whereas an empty pool source
    // is an error.
    EXPECT_THAT(CustomerSyncFactory(logs.logger(), baseConfig()).CreateCustomerSyncs(Context(), currentPool()).value(),
                IsEmpty());
    EXPECT_EQ(CustomerSyncFactory(logs.logger(), cfg).CreateCustomerSyncs(Context(), PoolSource()).error().message(),
              "invalid pgPool type");
}

}  // namespace
}  // namespace tavrin::custom
