// tavrinmiddle-admin run as a process against a real middleware database,
// and together with the dispatcher of tavrinmiddle.

#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "admin/log_lines.hpp"
#include "standard/log_lines.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/fake_fhir.hpp"
#include "tests/support/fake_upstream.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/pg_database.hpp"
#include "tests/support/process.hpp"
#include "tests/support/programs.hpp"
#include "tests/support/temp_dir.hpp"

namespace tavrin {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::TestDatabase;

struct AdminRun {
    int exit = -1;
    std::string out;
    std::string err;
    json doc() const { return json::parse(out); }
};

class AdminTest : public ::testing::Test {
protected:
    void SetUp() override {
        TAVRIN_REQUIRE_PG();
        db_ = std::make_unique<TestDatabase>();
    }

    // Runs the program in a fresh folder whose config.env names the database
    // without a search path: every table must be named with its schema.
    AdminRun admin(const std::vector<std::string>& args, std::map<std::string, std::string> env = {},
                   const std::string& configEnv = "") const {
        testing::TempDir dir;
        dir.write("config.env", configEnv.empty() ? "DB_HOST=" + db_->plainURL() + "\n" : configEnv);
        testing::ChildProcess process(TAVRINMIDDLE_ADMIN_BIN, dir.path(), env, args);
        AdminRun run;
        run.exit = process.waitExit(60s).value_or(-1);
        run.out = process.stdoutText();
        run.err = process.stderrText();
        return run;
    }

    std::string sql(const std::string& statements) const { return db_->sql(statements).value_or("NULL"); }

    std::string order(const std::string& accession, const std::string& flags, const std::string& issuer = "H",
                      const std::string& created = "now()") const {
        return sql(
            "INSERT INTO middleware.examorder (patient_id, order_control, modality, accession_number, issuer, "
            "if_flag, result, create_date) VALUES ('MRN-1', 'NW', 'CT', '" +
            accession + "', '" + issuer + "', " + flags + ", " + created + ") RETURNING id");
    }
    void journal(const std::string& table, const std::string& id, const std::string& claimed,
                 const std::string& finished, const std::string& result, const std::string& error = "NULL") const {
        sql("INSERT INTO middleware.row_journal (work_table, row_id, claimed_at, finished_at, result, error, claims) "
            "VALUES ('" +
            table + "', " + id + ", " + claimed + ", " + finished + ", " + result + ", " + error + ", 1)");
    }
    std::string protocol(const std::string& table, const std::string& id) const {
        return sql("SELECT if_flag || ',' || result FROM middleware." + table + " WHERE id = " + id);
    }

    std::unique_ptr<TestDatabase> db_;
};

std::vector<std::string> idsOf(const json& rows) {
    std::vector<std::string> out;
    for (const auto& row : rows)
        out.push_back(row["table"].get<std::string>() + "/" + std::to_string(row["id"].get<long>()));
    return out;
}

TEST_F(AdminTest, BadArgumentsGetTheUsageAndChangeNothing) {
    const std::string failed = order("ACC-1", "1, 2");
    journal("examorder", failed, "now()", "now()", "2");
    const std::vector<std::vector<std::string>> lines = {
        {},
        {"restart"},
        {"status", "extra"},
        {"--table", "examorder", "status"},
        {"status", "--stuck-after", "soon"},
        {"status", "--stuck-after"},
        {"status", "--limit", "3"},
        {"failed", "--table", "patients"},
        {"failed", "--limit", "0"},
        {"failed", "--since", "2026-02-30"},
        {"requeue"},
        {"requeue", "--id", failed},
        {"requeue", "--id", "--table", "examorder"},
        {"requeue", "--id", "x1", "--table", "examorder"},
        {"requeue", "--id", failed, "--accession", "ACC-1", "--table", "examorder"},
        {"requeue", "--accession", "ACC-1", "--table", "examlocation"},
        {"requeue", "--failed-since", "1d", "--dry-run=yes"},
        {"requeue", "--id", failed, "--table", "examorder", "--json=1"},
    };
    for (const auto& args : lines) {
        const AdminRun run = admin(args);
        const std::string shown = ::testing::PrintToString(args);
        EXPECT_EQ(run.exit, 2) << shown;
        EXPECT_EQ(run.out, "") << shown;
        EXPECT_THAT(run.err, HasSubstr("usage: tavrinmiddle-admin")) << shown;
    }
    EXPECT_EQ(protocol("examorder", failed), "1,2");
    EXPECT_EQ(sql("SELECT count(*) FROM middleware.row_journal WHERE requeued_at IS NOT NULL"), "0");

    for (const std::vector<std::string>& args : {std::vector<std::string>{"help"}, {"--help"}, {"requeue", "-h"}}) {
        const AdminRun run = admin(args, {}, "\n");  // no database needed
        EXPECT_EQ(run.exit, 0);
        EXPECT_THAT(run.out, HasSubstr("usage: tavrinmiddle-admin"));
    }
}

TEST_F(AdminTest, ConfigurationFailuresExitOneAndNeverShowThePassword) {
    // No DB_HOST anywhere.
    AdminRun run = admin({"status"}, {}, "DB_SCHEMA=middleware\n");
    EXPECT_EQ(run.exit, 1);
    EXPECT_THAT(run.err, HasSubstr("missing environment variables: DB_HOST"));

    run = admin({"status"}, {{"DB_SCHEMA", "mw;drop"}});
    EXPECT_EQ(run.exit, 1);
    EXPECT_THAT(run.err, HasSubstr("invalid DB_SCHEMA"));

    run = admin({"status"}, {{"DB_HOST", "postgresql://mw:Sup3rSecretPw@127.0.0.1:1/x?connect_timeout=2"}});
    EXPECT_EQ(run.exit, 1);
    EXPECT_THAT(run.err, HasSubstr("connecting to the database"));
    EXPECT_THAT(run.err, Not(HasSubstr("Sup3rSecretPw")));

    // --config names the file; the one in the folder is then not read.
    testing::TempDir other;
    const auto file = other.write("admin.env", "DB_HOST=" + db_->plainURL() + "\n");
    run = admin({"--config", file.string(), "status"}, {}, "DB_HOST=postgresql://127.0.0.1:1/x\n");
    EXPECT_EQ(run.exit, 0) << run.err;
    run = admin({"--config", (other.path() / "absent.env").string(), "status"});
    EXPECT_EQ(run.exit, 1);
}

TEST_F(AdminTest, StatusCountsEachTableAndIssuer) {
    order("W-OLD", "0, 0", "H", "now() - interval '2 hours'");
    order("W-NEW", "0, 0", "P");
    journal("examorder", order("C-FRESH", "1, 0"), "now()", "NULL", "NULL");
    journal("examorder", order("C-STALE", "1, 0"), "now() - interval '1 hour'", "NULL", "NULL");
    order("C-NOJOURNAL", "1, 0", "H", "now() - interval '1 hour'");  // falls back to create_date: stuck
    journal("examorder", order("DONE", "1, 1"), "now()", "now()", "1");
    journal("examorder", order("DONE-OLD", "1, 1"), "now() - interval '3 days'", "now() - interval '3 days'", "1");
    journal("examorder", order("FAILED", "1, 2", "P"), "now()", "now()", "2", "'boom'");
    journal("examorder", order("SKIPPED", "1, 0"), "now()", "now()", "0");
    sql("INSERT INTO middleware.examreport (accession_number, if_flag, result) VALUES ('R-1', 1, 2)");

    const AdminRun run = admin({"--json", "status", "--stuck-after", "10m"});
    ASSERT_EQ(run.exit, 0) << run.err;
    const json doc = run.doc();
    EXPECT_EQ(doc["stuck_after_seconds"], 600);
    const json& orders = doc["tables"][0];
    EXPECT_EQ(orders["table"], "examorder");
    EXPECT_EQ(orders["waiting"], 2);
    EXPECT_EQ(orders["claimed"], 3);
    EXPECT_EQ(orders["stuck"], 2);
    EXPECT_EQ(orders["done_today"], 1);
    EXPECT_EQ(orders["failed_today"], 1);
    EXPECT_GE(orders["oldest_waiting_seconds"].get<long>(), 7200);
    EXPECT_LT(orders["oldest_waiting_seconds"].get<long>(), 7300);
    EXPECT_EQ(orders["by_issuer"]["H"]["claimed"], 3);
    EXPECT_EQ(orders["by_issuer"]["P"]["waiting"], 1);
    EXPECT_EQ(orders["by_issuer"]["P"]["failed_today"], 1);
    EXPECT_LT(orders["by_issuer"]["P"]["oldest_waiting_seconds"].get<long>(), 100);
    // A row without a journal entry counts by its create_date.
    EXPECT_EQ(doc["tables"][1]["failed_today"], 1);
    EXPECT_EQ(doc["tables"][2]["table"], "examlocation");
    EXPECT_EQ(doc["tables"][2]["waiting"], 0);
    EXPECT_TRUE(doc["tables"][2]["oldest_waiting_seconds"].is_null());

    const AdminRun text = admin({"status"});
    ASSERT_EQ(text.exit, 0) << text.err;
    EXPECT_THAT(text.out, HasSubstr("TABLE"));
    EXPECT_THAT(text.out, ::testing::ContainsRegex("examorder +2 +3 +2 +1 +1 +2h0[0-9]m"));
}

TEST_F(AdminTest, FailedRowsNewestFirstFilteredByTimeAndTable) {
    const std::string older = order("ACC-OLD", "1, 2");
    journal("examorder", older, "now() - interval '3 hours'", "now() - interval '3 hours'", "2", "'FHIR said 400'");
    const std::string newer = order("ACC-NEW", "1, 2", "P");
    journal("examorder", newer, "now() - interval '5 minutes'", "now() - interval '5 minutes'", "2",
            "E'refused\\nby peer'");
    const std::string report = sql(
        "INSERT INTO middleware.examreport (accession_number, if_flag, result) VALUES ('ACC-R', 1, 2) RETURNING id");
    journal("examreport", report, "now() - interval '1 hour'", "now() - interval '1 hour'", "2", "'HIS write'");
    const std::string location = sql(
        "INSERT INTO middleware.examlocation (id_location, location_name, if_flag, result) VALUES ('L', 'Room', 1, 2) "
        "RETURNING id");  // no journal entry: its create_date (now) stands in
    journal("examorder", order("ACC-DONE", "1, 1"), "now()", "now()", "1");

    AdminRun run = admin({"failed", "--json"});
    ASSERT_EQ(run.exit, 0) << run.err;
    json rows = run.doc()["failed"];
    EXPECT_EQ(idsOf(rows), (std::vector<std::string>{"examlocation/" + location, "examorder/" + newer,
                                                     "examreport/" + report, "examorder/" + older}));
    EXPECT_EQ(rows[1]["accession_number"], "ACC-NEW");
    EXPECT_EQ(rows[1]["issuer"], "P");
    EXPECT_EQ(rows[1]["claims"], 1);
    EXPECT_EQ(rows[1]["error"], "refused\nby peer");
    EXPECT_TRUE(rows[0]["finished_at"].is_null());
    EXPECT_TRUE(rows[0]["accession_number"].is_null());

    const std::map<std::vector<std::string>, std::vector<std::string>> filtered = {
        {{"--since", "2h"}, {"examlocation/" + location, "examorder/" + newer, "examreport/" + report}},
        {{"--table", "examorder"}, {"examorder/" + newer, "examorder/" + older}},
        {{"--table", "examorder", "--since", "30m"}, {"examorder/" + newer}},
        {{"--limit", "1"}, {"examlocation/" + location}},
        {{"--since", "2099-01-01"}, {}},
    };
    for (const auto& [options, expected] : filtered) {
        std::vector<std::string> args{"failed", "--json"};
        args.insert(args.end(), options.begin(), options.end());
        run = admin(args);
        ASSERT_EQ(run.exit, 0) << run.err;
        EXPECT_EQ(idsOf(run.doc()["failed"]), expected) << ::testing::PrintToString(options);
    }

    run = admin({"failed", "--table", "examorder"});
    ASSERT_EQ(run.exit, 0) << run.err;
    EXPECT_THAT(run.out, HasSubstr("refused by peer"));  // one line per row
    EXPECT_THAT(run.out, HasSubstr("FHIR said 400"));
    EXPECT_LT(run.out.find("ACC-NEW"), run.out.find("ACC-OLD"));
}

TEST_F(AdminTest, RequeueByIDAccessionAndFailedSince) {
    const std::string a = order("ACC-A", "1, 2");
    journal("examorder", a, "now() - interval '2 hours'", "now() - interval '2 hours'", "2", "'old failure'");
    const std::string b = order("ACC-B", "1, 2");
    journal("examorder", b, "now() - interval '5 minutes'", "now() - interval '5 minutes'", "2", "'new failure'");
    const std::string bDone = order("ACC-B", "1, 1");
    const std::string bStuck = order("ACC-B", "1, 0", "H", "now() - interval '1 hour'");
    const std::string report = sql(
        "INSERT INTO middleware.examreport (accession_number, if_flag, result) VALUES ('ACC-B', 1, 2) RETURNING id");

    // Dry run: told, nothing changed.
    AdminRun run = admin({"requeue", "--failed-since", "1h", "--dry-run", "--json"});
    ASSERT_EQ(run.exit, 0) << run.err;
    EXPECT_EQ(run.doc()["outcome"], "dry_run");
    EXPECT_EQ(idsOf(run.doc()["rows"]), (std::vector<std::string>{"examorder/" + b, "examreport/" + report}));
    EXPECT_EQ(protocol("examorder", b), "1,2");
    EXPECT_EQ(sql("SELECT count(*) FROM middleware.row_journal WHERE requeued_at IS NOT NULL"), "0");
    EXPECT_EQ(run.err, "");

    // By accession: the failed and the stuck rows of both tables, not the delivered one.
    run = admin({"requeue", "--accession", "ACC-B"});
    ASSERT_EQ(run.exit, 0) << run.err;
    EXPECT_THAT(run.out, HasSubstr("requeued 3 row(s)"));
    EXPECT_EQ(protocol("examorder", b), "0,0");
    EXPECT_EQ(protocol("examorder", bStuck), "0,0");
    EXPECT_EQ(protocol("examreport", report), "0,0");
    EXPECT_EQ(protocol("examorder", bDone), "1,1");
    const auto lines = testing::parseLogLines(run.err);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0]["msg"], tavrin::logline::kRowRequeued);
    EXPECT_EQ(lines[0]["table"], "examorder");
    EXPECT_EQ(lines[0]["id"], std::stol(b));
    EXPECT_EQ(lines[0]["was"], "failed");
    EXPECT_EQ(lines[1]["was"], "stuck");
    // The journal notes the requeue and keeps the last outcome as history.
    EXPECT_EQ(sql("SELECT (requeued_at IS NOT NULL) || ',' || (claimed_at IS NULL) || ',' || result || ',' || error "
                  "FROM middleware.row_journal WHERE work_table = 'examorder' AND row_id = " +
                  b),
              "true,true,2,new failure");
    EXPECT_EQ(sql("SELECT count(*) FROM middleware.row_journal WHERE requeued_at IS NOT NULL"), "3");

    // Since: only the old failure is left.
    run = admin({"requeue", "--failed-since", "2026-01-01", "--table", "examorder", "--json"});
    ASSERT_EQ(run.exit, 0) << run.err;
    EXPECT_EQ(run.doc()["outcome"], "requeued");
    EXPECT_EQ(idsOf(run.doc()["rows"]), std::vector<std::string>{"examorder/" + a});
    EXPECT_EQ(protocol("examorder", a), "0,0");

    // By id, whatever the row's state (here: delivered).
    run = admin({"requeue", "--id", bDone, "--table", "examorder"});
    ASSERT_EQ(run.exit, 0) << run.err;
    EXPECT_EQ(protocol("examorder", bDone), "0,0");
}

TEST_F(AdminTest, RequeueRefusesTheWholeCommandWhenARowIsInHandOrNothingMatches) {
    const std::string failed = order("ACC-1", "1, 2");
    journal("examorder", failed, "now()", "now()", "2");
    const std::string inHand = order("ACC-2", "1, 0");
    journal("examorder", inHand, "now() - interval '5 minutes'", "NULL", "NULL");
    const std::string delivered = order("ACC-3", "1, 1");

    struct Case {
        std::vector<std::string> args;
        std::string says;
    };
    const std::vector<Case> cases = {
        {{"requeue", "--id", failed, inHand, "--table", "examorder"}, "claimed and not stuck"},
        {{"requeue", "--accession", "ACC-1", "ACC-2"}, "claimed and not stuck"},
        {{"requeue", "--id", failed, "999999", "--table", "examorder"}, "matched no row: 999999"},
        {{"requeue", "--accession", "ACC-1", "ACC-3"}, "matched no row: ACC-3"},  // delivered rows are not chosen
        {{"requeue", "--id", "999999", "--table", "examreport"}, "nothing matched"},
        {{"requeue", "--failed-since", "2099-01-01"}, "nothing matched"},
    };
    for (const auto& c : cases) {
        const AdminRun run = admin(c.args);
        const std::string shown = ::testing::PrintToString(c.args);
        EXPECT_EQ(run.exit, 3) << shown << run.err;
        EXPECT_THAT(run.out, HasSubstr(c.says)) << shown;
        EXPECT_EQ(run.err, "") << shown;
    }
    EXPECT_EQ(protocol("examorder", failed), "1,2");
    EXPECT_EQ(protocol("examorder", inHand), "1,0");
    EXPECT_EQ(protocol("examorder", delivered), "1,1");
    EXPECT_EQ(sql("SELECT count(*) FROM middleware.row_journal WHERE requeued_at IS NOT NULL"), "0");

    const AdminRun refused = admin({"requeue", "--id", inHand, "--table", "examorder", "--json"});
    EXPECT_EQ(refused.exit, 3);
    EXPECT_EQ(refused.doc()["outcome"], "refused");
    EXPECT_EQ(idsOf(refused.doc()["claimed_not_stuck"]), std::vector<std::string>{"examorder/" + inHand});

    // Once the claim counts as stuck, the same rows go back.
    const AdminRun run = admin({"requeue", "--id", failed, inHand, "--table", "examorder", "--stuck-after", "1m"});
    EXPECT_EQ(run.exit, 0) << run.err;
    EXPECT_EQ(protocol("examorder", inHand), "0,0");
    EXPECT_EQ(protocol("examorder", failed), "0,0");
}

// A refused order is seen as failed, requeued once the FHIR server accepts
// again, and delivered by the running dispatcher.
TEST_F(AdminTest, AFailedOrderIsRequeuedAndDelivered) {
    testing::FakeFHIR fhir;
    testing::FakeUpstream pacs;
    fhir.setFault([](const http::Request&) -> std::optional<http::Response> {
        http::Response refused;
        refused.status = 400;
        refused.body = R"({"resourceType":"OperationOutcome"})";
        return refused;
    });
    auto env = testing::standardEnv(testing::freePort());
    env["DB_HOST"] = db_->url();
    env["FHIR_URL"] = fhir.baseURL();
    env["DCM4CHEE_PATIENTS_URL"] = pacs.baseURL() + "pacs/patients";
    testing::RunningProgram dispatcher(TAVRINMIDDLE_BIN, env);
    ASSERT_TRUE(dispatcher.process->waitForMessage(tavrin::logline::kPollerStarted));

    const std::string id =
        sql("INSERT INTO middleware.examorder (patient_id, patient_name, order_control, accession_number, study_name, "
            "modality) VALUES ('MRN-9', 'Siti', 'NW', 'ACC-9', 'CT Thorax', 'CT') RETURNING id");
    ASSERT_TRUE(testing::eventually([&] { return protocol("examorder", id) == "1,2"; }));

    AdminRun run = admin({"failed", "--json"});
    ASSERT_EQ(run.exit, 0) << run.err;
    EXPECT_EQ(idsOf(run.doc()["failed"]), std::vector<std::string>{"examorder/" + id});
    EXPECT_EQ(run.doc()["failed"][0]["accession_number"], "ACC-9");
    // The dispatcher journaled why: the FHIR server's refusal.
    EXPECT_THAT(run.doc()["failed"][0]["error"].get<std::string>(), HasSubstr("400"));

    fhir.setFault({});
    run = admin({"requeue", "--id", id, "--table", "examorder"});
    ASSERT_EQ(run.exit, 0) << run.err;
    ASSERT_TRUE(testing::eventually([&] { return protocol("examorder", id) == "1,1"; }));
    EXPECT_TRUE(fhir.get("ServiceRequest", "ACC-9"));

    run = admin({"failed", "--json"});
    EXPECT_TRUE(run.doc()["failed"].empty());
}

}  // namespace
}  // namespace tavrin
