// A row's page, the search, and the console's requeue on a real database.

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "admin/command_line.hpp"
#include "admin/log_lines.hpp"
#include "admin/requeue.hpp"
#include "admin/row_detail.hpp"
#include "admin/search.hpp"
#include "tests/admin/admin_database_fixture.hpp"
#include "tests/support/log_capture.hpp"

namespace tavrin {
namespace {

using namespace std::chrono_literals;
using testing::AdminDatabaseTest;
using ::testing::ElementsAre;
using ::testing::Pair;

class AdminRowTest : public AdminDatabaseTest {
protected:
    // What the services write when they claim the row and when they finish it.
    void claimAndFinish(const std::string& table, const std::string& id, int result, const std::string& error) {
        sql(
            fmt::format("UPDATE middleware.{0} SET if_flag = 1, result = {2} WHERE id = {1};"
                        "UPDATE middleware.row_journal SET claimed_at = clock_timestamp(), finished_at = NULL,"
                        " result = NULL, error = NULL, claims = claims + 1 WHERE work_table = '{0}' AND row_id = {1};"
                        "UPDATE middleware.row_journal SET finished_at = clock_timestamp(), result = {2}, error = {3}"
                        " WHERE work_table = '{0}' AND row_id = {1}",
                        table, id, result, error));
    }

    std::vector<std::string> eventsOf(const admin::RowDetail& row) const {
        std::vector<std::string> out;
        for (const auto& e : row.history) {
            out.push_back(e.what + (e.by ? " by " + *e.by : "") + (e.error ? ": " + *e.error : ""));
        }
        return out;
    }

    testing::LogCapture log_;
};

TEST_F(AdminRowTest, HistoryAfterTwoRequeuesSaysWhoAndWhatCameBefore) {
    const std::string id = order("ACC-7", "1, 2", "H", "now() - interval '2 hours'", "MRN-7");
    journal("examorder", id, "now() - interval '2 hours'", "now() - interval '2 hours'", "2", "'first refusal'");

    auto first =
        admin::requeueChosen(admin(), {{"examorder", std::stoll(id)}}, 15min, "console:ana", false, log_.logger());
    ASSERT_TRUE(first) << first.error().message();
    ASSERT_EQ(first->kind, admin::RequeueOutcome::Kind::Requeued);
    claimAndFinish("examorder", id, 2, "'second refusal'");

    // The command line's requeue records its unix user.
    auto cmd = admin::parseCommandLine({"requeue", "--id", id, "--table", "examorder"});
    ASSERT_TRUE(cmd);
    auto second = admin::requeueRows(admin(), *cmd, log_.logger());
    ASSERT_TRUE(second) << second.error().message();
    ASSERT_EQ(second->kind, admin::RequeueOutcome::Kind::Requeued);
    claimAndFinish("examorder", id, 1, "NULL");

    auto row = admin::readRow(admin(), "examorder", std::stoll(id), 15min);
    ASSERT_TRUE(row) << row.error().message();
    ASSERT_TRUE(row->has_value());
    const admin::RowDetail& detail = **row;
    const std::string by = admin::commandRequeuer();
    EXPECT_THAT(by, ::testing::StartsWith("command:"));
    EXPECT_THAT(eventsOf(detail), ElementsAre("failed: first refusal", "requeued by console:ana",
                                              "failed: second refusal", "requeued by " + by, "claimed", "delivered"));
    EXPECT_EQ(detail.state, "done");
    EXPECT_EQ(detail.claims, 3);
    EXPECT_TRUE(detail.requeueable);
    ASSERT_FALSE(detail.fields.empty());
    EXPECT_EQ(detail.fields.front(), std::make_pair(std::string("id"), std::optional<std::string>(id)));
    EXPECT_EQ(detail.fields[1].first, "create_date");
    EXPECT_THAT(detail.fields, ::testing::Contains(Pair("patient_name", std::optional<std::string>("Siti"))));
    EXPECT_THAT(detail.fields, ::testing::Contains(Pair("fhir_id", std::optional<std::string>())));
    EXPECT_THAT(detail.produced, ElementsAre(Pair("FHIR ServiceRequest", "ACC-7"), Pair("FHIR Patient", "MRN-7")));

    // Both requeues are kept with what the row was; the journal names the last.
    EXPECT_EQ(sql("SELECT string_agg(requeued_by || '<' || prior_state || ',' || prior_error, ';' ORDER BY"
                  " requeued_at) FROM middleware.row_requeue WHERE work_table = 'examorder' AND row_id = " +
                  id),
              "console:ana<failed,first refusal;" + by + "<failed,second refusal");
    EXPECT_EQ(sql("SELECT requeued_by FROM middleware.row_journal WHERE row_id = " + id), by);
    const auto lines = log_.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0]["msg"], logline::kRowRequeued);
    EXPECT_EQ(lines[0]["by"], "console:ana");
}

TEST_F(AdminRowTest, StatesAndMissingRows) {
    const std::string waiting = order("ACC-W", "0, 0");
    const std::string inHand = order("ACC-C", "1, 0");
    journal("examorder", inHand, "now()", "NULL", "NULL");
    const std::string loc = location("CT-1", "1, 1");
    struct Case {
        std::string table, id, state;
        bool requeueable;
    };
    for (const auto& c : std::vector<Case>{{"examorder", waiting, "waiting", false},
                                           {"examorder", inHand, "claimed", false},
                                           {"examlocation", loc, "done", true}}) {
        auto row = admin::readRow(admin(), c.table, std::stoll(c.id), 15min);
        ASSERT_TRUE(row && row->has_value()) << c.id;
        EXPECT_EQ((*row)->state, c.state);
        EXPECT_EQ((*row)->requeueable, c.requeueable) << c.state;
    }
    auto located = admin::readRow(admin(), "examlocation", std::stoll(loc), 15min);
    EXPECT_THAT((*located)->produced, ElementsAre(Pair("FHIR Location", "CT-1")));
    EXPECT_TRUE((*located)->history.empty());

    for (const auto& [table, id] : std::vector<std::pair<std::string, std::int64_t>>{
             {"examorder", 999999}, {"examreport", std::stoll(waiting)}, {"patients", 1}, {"examorder w; --", 1}}) {
        auto row = admin::readRow(admin(), table, id, 15min);
        ASSERT_TRUE(row) << row.error().message();
        EXPECT_FALSE(row->has_value()) << table;
    }
}

TEST_F(AdminRowTest, SearchFindsExactAccessionOrPatientAcrossTables) {
    const std::string older = order("ACC-S", "1, 2", "H", "now() - interval '1 day'", "MRN-S");
    const std::string other = order("ACC-T", "0, 0", "H", "now() - interval '1 hour'", "MRN-S");
    const std::string rep = report("ACC-S", "1, 1");
    const std::string loc = location("ACC-S", "0, 0", "now() - interval '2 hours'");
    order("ACC-S2", "0, 0", "H", "now()", "MRN-S2");

    auto names = [&](std::string_view term, std::int64_t limit) {
        auto hits = admin::searchRows(admin(), term, limit, 15min);
        EXPECT_TRUE(hits) << hits.error().message();
        std::vector<std::string> out;
        for (const auto& h : hits.value_or(std::vector<admin::SearchHit>{})) {
            out.push_back(fmt::format("{}/{} {}", h.table, h.id, h.state));
        }
        return out;
    };
    EXPECT_THAT(names("ACC-S", 10), ElementsAre("examreport/" + rep + " done", "examlocation/" + loc + " waiting",
                                                "examorder/" + older + " failed"));
    EXPECT_THAT(names("MRN-S", 10), ElementsAre("examorder/" + other + " waiting", "examorder/" + older + " failed"));
    EXPECT_THAT(names("MRN-S", 1), ElementsAre("examorder/" + other + " waiting"));
    EXPECT_TRUE(names("ACC-%", 10).empty());
    EXPECT_TRUE(names("", 10).empty());

    auto hits = admin::searchRows(admin(), "MRN-S", 1, 15min);
    ASSERT_TRUE(hits && hits->size() == 1);
    EXPECT_EQ((*hits)[0].patientName, "Siti");
    EXPECT_EQ((*hits)[0].accessionNumber, "ACC-T");
}

TEST_F(AdminRowTest, RequeueChosenRefusesAsAWholeAndADryRunChangesNothing) {
    const std::string failed = order("ACC-1", "1, 2");
    journal("examorder", failed, "now()", "now()", "2", "'boom'");
    const std::string inHand = order("ACC-2", "1, 0");
    journal("examorder", inHand, "now() - interval '5 minutes'", "NULL", "NULL");
    const std::string rep = report("ACC-1", "1, 2");
    const std::int64_t failedID = std::stoll(failed), inHandID = std::stoll(inHand), repID = std::stoll(rep);
    using Kind = admin::RequeueOutcome::Kind;

    struct Case {
        const char* what;
        std::vector<admin::RowRef> rows;
        Kind kind;
        std::vector<std::string> unmatched;
        std::size_t inFlight;
    };
    const std::vector<Case> cases = {
        {"a row in hand", {{"examorder", failedID}, {"examorder", inHandID}}, Kind::Refused, {}, 1},
        {"a missing row", {{"examorder", failedID}, {"examreport", 999999}}, Kind::Refused, {"examreport:999999"}, 0},
        {"an unknown table", {{"examreport", repID}, {"patients", 1}}, Kind::Refused, {"patients:1"}, 0},
        {"nothing at all", {}, Kind::NothingMatched, {}, 0},
        {"a dry run", {{"examorder", failedID}, {"examreport", repID}}, Kind::Requeued, {}, 0},
    };
    for (const auto& c : cases) {
        auto outcome = admin::requeueChosen(admin(), c.rows, 15min, "console:ana", true, log_.logger());
        ASSERT_TRUE(outcome) << c.what << ": " << outcome.error().message();
        EXPECT_EQ(outcome->kind, c.kind) << c.what;
        EXPECT_EQ(outcome->unmatched, c.unmatched) << c.what;
        EXPECT_EQ(outcome->inFlight.size(), c.inFlight) << c.what;
    }
    // Refusals are refusals without a dry run too.
    auto refused = admin::requeueChosen(admin(), cases[0].rows, 15min, "console:ana", false, log_.logger());
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->kind, Kind::Refused);
    EXPECT_EQ(protocol("examorder", failed), "1,2");
    EXPECT_EQ(protocol("examorder", inHand), "1,0");
    EXPECT_EQ(protocol("examreport", rep), "1,2");
    EXPECT_EQ(sql("SELECT count(*) FROM middleware.row_requeue"), "0");
    EXPECT_EQ(sql("SELECT count(*) FROM middleware.row_journal WHERE requeued_at IS NOT NULL"), "0");
    EXPECT_TRUE(log_.lines().empty());

    // Stuck by a shorter threshold, the row in hand goes back with the others.
    auto done = admin::requeueChosen(admin(), cases[0].rows, 1min, "console:ana", false, log_.logger());
    ASSERT_TRUE(done);
    EXPECT_EQ(done->kind, Kind::Requeued);
    EXPECT_EQ(protocol("examorder", inHand), "0,0");
    EXPECT_EQ(sql("SELECT string_agg(prior_state, ',' ORDER BY row_id) FROM middleware.row_requeue"), "failed,stuck");
}

TEST_F(AdminRowTest, OpeningWithoutTheRequeueHistoryNamesTheScript) {
    sql("DROP TABLE middleware.row_requeue");
    auto opened = admin::AdminDatabase::open({db_->plainURL(), "middleware"});
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().message(),
              "table middleware.row_requeue is missing: apply db/middleware.sql to the database");
}

}  // namespace
}  // namespace tavrin
