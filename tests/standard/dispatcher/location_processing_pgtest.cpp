/*
 * Runs single exam location rows from a Postgres table through LocationProcessor against a fake
 * FHIR server. A test inserts a row, builds the work tables, calls process() and then compares the
 * row's state, the requests the server received and the captured log lines. protocol() gives the
 * row's state as "if_flag,result": "0,0" is waiting, "1,0" claimed without an outcome, "1,1"
 * written and "1,2" failed. An error can come back from process() or, for a fault caught midway,
 * through the fixture's list of faults, so the tests look at the row as well as at the returned
 * value.
 */
#include "standard/dispatcher/location_processing.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/log_lines.hpp"
#include "standard/log_lines.hpp"
#include "tests/standard/dispatcher/work_table_fixture.hpp"
#include "tests/support/fake_fhir.hpp"

namespace tavrin::dispatcher {
namespace {

struct LocationProcessing : testing::WorkTableTest {
    const http::HTTPClient httpClient;
    std::vector<std::string> faults;  // as reported to the calling path

    // Processes location `id` as the dispatcher does.
    Result<void> process(const Context& work, WorkTables& workTables, const std::string& id, const std::string& fhirURL,
                         const log::Logger& logger) {
        const FHIRClient fhir(httpClient, fhirURL, logger);
        // A fault caught while the row is held does not show in the returned Result, which is
        // still a success; the callback is how a test gets to see it.
        return LocationProcessor(fhir, logger)
            .processExamLocationByID(work, workTables, id,
                                     [this](const std::string& fault) { faults.push_back(fault); });
    }
};

TEST_F(LocationProcessing, EveryPathEndsInItsOutcome) {
    // The "unreadable" case needs a NULL location_name, which the schema refuses. Without this the
    // INSERT itself would fail and the processor would not be reached.
    sql("ALTER TABLE middleware.examlocation ALTER location_name DROP NOT NULL");
    struct Case {
        const char* name;
        std::string values;  // id_location, location_name, modality_code, destination_aet, active, if_flag
        // Empty leaves the answer to the fake server's own store, which accepts the PUT.
        std::optional<unsigned> fhirStatus;  // scripted answer to the PUT
        std::optional<std::string> error;    // returned
        const char* outcome;
        // Counts all requests that reached the server, so 0 means the row was settled before
        // anything was sent.
        std::size_t puts;
        std::optional<std::string> line;  // the path's own line
    };
    // Where a row stops decides its outcome. A row that starts with if_flag 1 cannot be claimed:
    // it stays "1,0", nothing is sent and the call still succeeds. A NULL name is found after the
    // claim, so that row ends "1,2" with its error returned. NULL codes are no obstacle, and
    // neither is active = false.
    const std::vector<Case> cases = {
        {"written", "'CT-ROOM-1', 'CT Room 1', 'CT', 'CT01', false, 0", std::nullopt, std::nullopt, "1,1", 1,
         std::nullopt},
        {"null codes still written", "'US-2', 'USG', NULL, NULL, true, 0", std::nullopt, std::nullopt, "1,1", 1,
         std::nullopt},
        {"refused", "'CT-ROOM-1', 'CT Room 1', 'CT', 'CT01', true, 0", 400u,
         "PUT request failed with status: 400 Bad Request", "1,2", 1, tavrin::logline::kLocationNotWritten},
        {"unreadable", "'X', NULL, 'CT', 'CT01', true, 0", std::nullopt,
         "fetchExamLocation failed: cannot read NULL from column location_name into a required field", "1,2", 0,
         tavrin::logline::kLocationRowNotRead},
        {"taken elsewhere", "'CT-ROOM-1', 'CT Room 1', 'CT', 'CT01', true, 1", std::nullopt, std::nullopt, "1,0", 0,
         tavrin::logline::kLocationTakenElsewhere},
        {"id a FHIR server cannot hold", "'CT_ROOM 1', 'CT Room 1', 'CT', 'CT01', true, 0", std::nullopt,
         "location id \"CT_ROOM 1\" cannot be a FHIR resource id: an id is 1 to 64 characters of A-Z, a-z, 0-9, "
         "\"-\" and \".\"",
         "1,2", 0, tavrin::logline::kFHIRIDRefused},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::FakeFHIR fhir;
        if (c.fhirStatus) fhir.queue(*c.fhirStatus, R"({"resourceType":"OperationOutcome"})");
        testing::LogCapture caseLogs;
        // The values are spliced in as raw SQL so that a case can pass NULL or a quoted string.
        // The generated id is what process() claims by; id_location is a different column and
        // repeats between cases.
        const std::string id = sql(
            "INSERT INTO middleware.examlocation (id_location, location_name, modality_code, destination_aet, active, "
            "if_flag) VALUES (" +
            c.values + ") RETURNING id");

        WorkTables workTables = tables(caseLogs.logger());
        auto processed = process(Context(), workTables, id, fhir.baseURL(), caseLogs.logger());
        if (c.error) {
            ASSERT_FALSE(processed);
            EXPECT_EQ(processed.error().message(), *c.error);
        } else {
            // The message is evaluated only if the expectation fails, so error() is not touched on
            // a success.
            EXPECT_TRUE(processed) << processed.error().message();
        }
        EXPECT_EQ(protocol("examlocation", id), c.outcome);
        EXPECT_EQ(fhir.requests().size(), c.puts);

        std::vector<nlohmann::ordered_json> errors, own;
        for (const auto& line : caseLogs.lines()) {
            if (line["level"] == "ERROR") errors.push_back(line);
            if (c.line && line["msg"] == *c.line) own.push_back(line);
        }
        if (!c.line) continue;
        // For the row taken elsewhere this count is the whole check of its line, since neither
        // branch below applies to it.
        ASSERT_EQ(own.size(), 1u);
        if (c.fhirStatus) {
            // Written without the row id: the writer's own lines name the URL.
            EXPECT_FALSE(own[0].contains("id"));
            EXPECT_EQ(own[0]["error"], *c.error);
        } else if (c.error) {
            // The read and the id check report their own failure; nothing is
            // added here.
            EXPECT_EQ(errors.size(), 1u);
            EXPECT_EQ(own[0]["id"], id);
        }
    }
}

// ".." is made of characters the id rule allows, so the id check lets it through. It is stopped
// when the request address is built, where it would step up from Location to the server's base.
TEST_F(LocationProcessing, AnIDThatWouldNameAnotherResourceFailsTheRow) {
    testing::FakeFHIR fhir;
    const std::string id =
        sql("INSERT INTO middleware.examlocation (id_location, location_name, modality_code, destination_aet, active) "
            "VALUES ('..', 'Up', 'CT', 'CT01', true) RETURNING id");
    WorkTables workTables = tables();
    auto processed = process(Context(), workTables, id, fhir.baseURL(), logs.logger());
    ASSERT_FALSE(processed);
    EXPECT_EQ(processed.error().message(), R"(failed to create request: Location address: unusable path segment "..")");
    EXPECT_EQ(protocol("examlocation", id), "1,2");
    EXPECT_TRUE(fhir.requests().empty());
    const auto refused = linesWith(tavrin::logline::kAPIRequestNotBuilt);
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0]["method"], "PUT");
}

TEST_F(LocationProcessing, WritesTheRowAsItsLocation) {
    testing::FakeFHIR fhir;
    const std::string id =
        sql("INSERT INTO middleware.examlocation (id_location, location_name, modality_code, destination_aet, active) "
            "VALUES ('CT-ROOM-1', 'CT Room 1', 'CT', 'CT01', false) RETURNING id");
    WorkTables workTables = tables();
    ASSERT_TRUE(process(Context(), workTables, id, fhir.baseURL(), logs.logger()));
    const auto requests = fhir.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "PUT");
    EXPECT_EQ(requests[0].path, "/fhir/Location/CT-ROOM-1");
    const auto location = fhir.get("Location", "CT-ROOM-1");
    ASSERT_TRUE(location);
    // The row says active = false, yet the resource is published as active.
    EXPECT_EQ((*location)["status"], "active");
    EXPECT_EQ((*location)["name"], "CT Room 1");
    ASSERT_EQ((*location)["extension"].size(), 2u);
    EXPECT_EQ((*location)["extension"][1]["valueString"], "CT01");
}

TEST_F(LocationProcessing, FailedClaimIsReturnedAndTheRowKeepsWaiting) {
    testing::FakeFHIR fhir;
    const std::string id =
        sql("INSERT INTO middleware.examlocation (id_location, location_name) VALUES ('CT-ROOM-1', 'CT') RETURNING id");
    // Swapped after the insert: connections of this pool do not find the unqualified table name,
    // so the claim statement itself fails and the row keeps "0,0".
    pool = poolFor(db->plainURL());
    WorkTables workTables = tables();
    auto processed = process(Context(), workTables, id, fhir.baseURL(), logs.logger());
    ASSERT_FALSE(processed);
    EXPECT_EQ(processed.error().message(), "ERROR: relation \"examlocation\" does not exist (SQLSTATE 42P01)");
    EXPECT_EQ(protocol("examlocation", id), "0,0");
    EXPECT_TRUE(fhir.requests().empty());
    EXPECT_EQ(linesWith(tavrin::logline::kLocationNotClaimed).size(), 1u);
}

// A fault between the claim and the outcome (here a log line that cannot be
// written) is caught by the row's guard and reported to the calling path; the
// row fails instead of staying claimed.
TEST_F(LocationProcessing, AFaultMidwayFailsTheRowItHeld) {
    struct ThrowingSink final : log::Sink {
        void write(std::string_view line) override {
            // Must match the processor's wording. If that message changes, nothing is thrown and
            // the row is simply written.
            if (line.find("Preparing data for FHIR Location API") != std::string_view::npos) {
                throw std::runtime_error("injected fault");
            }
        }
    };
    const log::Logger faulty(std::make_shared<ThrowingSink>(), log::Level::Debug);
    testing::FakeFHIR fhir;
    const std::string id =
        sql("INSERT INTO middleware.examlocation (id_location, location_name) VALUES ('CT-ROOM-1', 'CT') RETURNING id");
    WorkTables workTables = tables(faulty);
    EXPECT_TRUE(process(Context(), workTables, id, fhir.baseURL(), faulty));
    EXPECT_EQ(faults, std::vector<std::string>{"injected fault"});
    EXPECT_EQ(protocol("examlocation", id), "1,2");
    EXPECT_TRUE(fhir.requests().empty());
}

// When the stop's drain deadline cuts the work, a location that could not be
// written goes back to waiting, to be written after the restart.
TEST_F(LocationProcessing, WorkCutByTheStopGoesBackToWaiting) {
    testing::FakeFHIR fhir;
    const std::string id =
        sql("INSERT INTO middleware.examlocation (id_location, location_name) VALUES ('CT-ROOM-1', 'CT') RETURNING id");
    // The context is cancelled before processing begins, and both the work tables and the
    // processor get it.
    auto [work, cut] = Context().withCancel();
    cut.request_stop();
    WorkTables workTables = tables(logs.logger(), work);
    EXPECT_FALSE(process(work, workTables, id, fhir.baseURL(), logs.logger()));
    EXPECT_EQ(protocol("examlocation", id), "0,0");
    // "0,0" alone would also fit a row that was never claimed. The release line shows that it was
    // claimed and then given back, although the work's context was already cancelled.
    ASSERT_EQ(linesWith(tavrin::logline::kClaimedRowReleased).size(), 1u);
    EXPECT_EQ(linesWith(tavrin::logline::kClaimedRowReleased)[0]["table"], "examLocation");
}

}  // namespace
}  // namespace tavrin::dispatcher
