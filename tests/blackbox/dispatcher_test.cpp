// The order dispatcher of the built tavrinmiddle against a real PostgreSQL
// database and stand-ins for the FHIR server and the PACS.

#include <map>
#include <set>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/fake_fhir.hpp"
#include "tests/support/fake_upstream.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/pg_database.hpp"
#include "tests/support/programs.hpp"

namespace tavrin {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using nlohmann::json;
using testing::FakeFhir;
using testing::FakeUpstream;
using testing::TestDatabase;

std::string insertOrder(const TestDatabase& db, const std::string& accession, const std::string& control = "NW",
                        const std::string& issuer = "H") {
    return *db.sql("INSERT INTO middleware.examorder (patient_id, patient_name, order_control, accession_number, "
                   "study_name, modality, order_datetime, issuer) VALUES ('MRN-1', 'Siti', '" + control + "', '" +
                   accession + "', 'CT Thorax', 'CT', '2024-03-09 10:00:00', '" + issuer + "') RETURNING id");
}

std::string outcome(const TestDatabase& db, const std::string& table, const std::string& id) {
    return *db.sql("SELECT if_flag || ',' || result FROM middleware." + table + " WHERE id = " + id);
}

std::size_t serviceRequestWrites(const FakeFhir& fhir, const std::string& accession = "") {
    std::size_t n = 0;
    for (const auto& r : fhir.requests()) {
        if (r.method == "PUT" && r.path.starts_with("/fhir/ServiceRequest/") &&
            (accession.empty() || r.path == "/fhir/ServiceRequest/" + accession)) {
            ++n;
        }
    }
    return n;
}

// One dispatcher process on a database of its own.
class Dispatcher {
public:
    Dispatcher(const std::string& databaseUrl, const FakeFhir& fhir, const FakeUpstream& pacs) {
        auto env = testing::standardEnv(testing::freePort());
        env["DB_HOST"] = databaseUrl;
        env["FHIR_URL"] = fhir.baseUrl();
        env["DCM4CHEE_PATIENTS_URL"] = pacs.baseUrl() + "pacs/patients";
        env["TIME_ZONE"] = "+7";
        env["LOG_LEVEL"] = "debug";
        program_ = std::make_unique<testing::RunningProgram>(TAVRINMIDDLE_BIN, env);
    }

    const testing::ChildProcess& process() const { return *program_->process; }

    // Both paths are up: the listener hears both channels, the poller ticks.
    bool ready() const {
        return process().waitForLine([](const auto& l) {
                   return l.value("msg", "") == "ℹ️ Listening on channel" && l.value("channel", "") == "examLocation";
               }) &&
               process().waitForMessage("ℹ️ fallback poller started");
    }

    long count(const std::string& msg) const {
        long n = 0;
        for (const auto& line : process().logLines()) n += line.value("msg", "") == msg;
        return n;
    }

private:
    std::unique_ptr<testing::RunningProgram> program_;
};

class DispatcherTest : public ::testing::Test {
protected:
    void SetUp() override {
        TAVRIN_REQUIRE_PG();
        db_ = std::make_unique<TestDatabase>();
    }
    std::unique_ptr<TestDatabase> db_;
    FakeFhir fhir_;
    FakeUpstream pacs_;
};

TEST_F(DispatcherTest, NotifiedOrdersAndLocationsReachTheFhirServer) {
    Dispatcher dispatcher(db_->url(), fhir_, pacs_);
    ASSERT_TRUE(dispatcher.ready());

    const std::string created = insertOrder(*db_, "ACC-1");
    ASSERT_TRUE(eventually([&] { return outcome(*db_, "examorder", created) == "1,1"; }));
    const auto request = fhir_.get("ServiceRequest", "ACC-1");
    ASSERT_TRUE(request);
    EXPECT_EQ((*request)["status"], "active");
    EXPECT_EQ((*request)["subject"]["reference"], "Patient/MRN-1");
    EXPECT_EQ((*request)["occurrenceDateTime"], "2024-03-09T03:00:00Z");  // TIME_ZONE +7
    EXPECT_TRUE(fhir_.get("Patient", "MRN-1"));
    EXPECT_EQ(pacs_.requests().size(), 1u);
    EXPECT_TRUE(dispatcher.process().waitForLine(
        [&](const auto& l) { return l.value("msg", "") == "ℹ️ Got notification" && l.value("id", "") == created; }));

    const std::string cancelled = insertOrder(*db_, "ACC-1", "CA");
    ASSERT_TRUE(eventually([&] { return outcome(*db_, "examorder", cancelled) == "1,1"; }));
    EXPECT_EQ((*fhir_.get("ServiceRequest", "ACC-1"))["status"], "revoked");

    const std::string location = *db_->sql(
        "INSERT INTO middleware.examlocation (id_location, location_name, modality_code, destination_aet) "
        "VALUES ('CT-1', 'CT Room 1', 'CT', 'CT01') RETURNING id");
    ASSERT_TRUE(eventually([&] { return outcome(*db_, "examlocation", location) == "1,1"; }));
    EXPECT_EQ((*fhir_.get("Location", "CT-1"))["name"], "CT Room 1");
}

TEST_F(DispatcherTest, DroppedNotificationsAreLeftToThePollAndForeignRowsToOthers) {
    Dispatcher dispatcher(db_->url(), fhir_, pacs_);
    ASSERT_TRUE(dispatcher.ready());

    // The first order is slow at the FHIR server, so the next notifications
    // pile up: two wait in the queue, the rest are dropped.
    fhir_.queue(404, "", 2000ms);
    std::vector<std::string> ids;
    for (int i = 0; i < 6; ++i) ids.push_back(insertOrder(*db_, "ACC-D" + std::to_string(i)));
    const std::string foreign = insertOrder(*db_, "ACC-P", "NW", "P");

    ASSERT_TRUE(eventually([&] {
        for (const auto& id : ids) {
            if (outcome(*db_, "examorder", id) != "1,1") return false;
        }
        return true;
    }));
    EXPECT_GE(dispatcher.count("dropped notification due to full buffer"), 1);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(serviceRequestWrites(fhir_, "ACC-D" + std::to_string(i)), 1u);

    EXPECT_EQ(outcome(*db_, "examorder", foreign), "0,0");
    EXPECT_EQ(serviceRequestWrites(fhir_, "ACC-P"), 0u);
}

TEST_F(DispatcherTest, TwoDispatchersProcessEachRowExactlyOnce) {
    Dispatcher first(db_->url(), fhir_, pacs_);
    Dispatcher second(db_->url(), fhir_, pacs_);
    ASSERT_TRUE(first.ready());
    ASSERT_TRUE(second.ready());

    db_->sql(
        "INSERT INTO middleware.examorder (patient_id, order_control, accession_number, study_name, modality) "
        "SELECT 'MRN-' || n, 'NW', 'ACC-' || n, 'CT', 'CT' FROM generate_series(1, 200) AS n");
    ASSERT_TRUE(eventually([&] { return *db_->sql("SELECT count(*) FROM middleware.examorder WHERE if_flag = 0") == "0"; },
                           90s));
    ASSERT_TRUE(eventually([&] { return *db_->sql("SELECT count(*) FROM middleware.examorder WHERE result = 1") == "200"; }));

    std::map<std::string, int> writes;
    for (const auto& r : fhir_.requests()) {
        if (r.method == "PUT" && r.path.starts_with("/fhir/ServiceRequest/")) ++writes[r.path];
    }
    EXPECT_EQ(writes.size(), 200u);
    for (const auto& [path, n] : writes) EXPECT_EQ(n, 1) << path;
}

TEST_F(DispatcherTest, SurvivesTheDatabaseGoingAwayAndComingBack) {
    testing::PgServer server;
    TestDatabase db(server.url());
    Dispatcher dispatcher(db.url(), fhir_, pacs_);
    ASSERT_TRUE(dispatcher.ready());
    const std::string before = insertOrder(db, "ACC-B");
    ASSERT_TRUE(eventually([&] { return outcome(db, "examorder", before) == "1,1"; }));

    const auto listening = dispatcher.count("ℹ️ Listening on channel");
    server.stop();
    // The listener loses its connection, the poller's next pass fails: both
    // ask their managers to reconnect.
    ASSERT_TRUE(eventually([&] { return dispatcher.count("❌ notification listener failed") >= 1; }));
    ASSERT_TRUE(eventually([&] { return dispatcher.count("❌ database reconnection attempt failed") >= 1; }));
    server.start();
    ASSERT_TRUE(eventually([&] { return dispatcher.count("ℹ️ ✔️ database reconnection successful") >= 2; }, 120s));

    // The listener comes back, and rows written now are processed.
    ASSERT_TRUE(eventually([&] { return dispatcher.count("ℹ️ Listening on channel") >= listening + 2; }, 60s));
    const std::string after = insertOrder(db, "ACC-A");
    ASSERT_TRUE(eventually([&] { return outcome(db, "examorder", after) == "1,1"; }));
    EXPECT_EQ(*db.sql("SELECT count(*) FROM middleware.examorder WHERE if_flag = 0"), "0");
}

}  // namespace
}  // namespace tavrin
