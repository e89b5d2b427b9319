// The order dispatcher of the built tavrinmiddle against a real PostgreSQL
// database, a real FHIR R4 server (tests/peers/fhir-server, whose identifier
// search ignores letter case) and a stand-in for the PACS. The FHIR stand-in
// serves only where a test needs a fault a real server cannot be made to
// show.

#include <map>
#include <set>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/log_lines.hpp"
#include "standard/log_lines.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/fake_fhir.hpp"
#include "tests/support/fake_upstream.hpp"
#include "tests/support/fhir_server.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/pg_database.hpp"
#include "tests/support/programs.hpp"

namespace tavrin {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::eventually;
using testing::FakeFHIR;
using testing::FakeUpstream;
using testing::FHIRServer;
using testing::TestDatabase;

constexpr std::string_view kMrn = "https://tavrinmiddle.example.org/fhir/NamingSystem/medical-record-number";

std::string insertOrder(const TestDatabase& db, const std::string& accession, const std::string& control = "NW",
                        const std::string& issuer = "H") {
    return *db.sql(
        "INSERT INTO middleware.examorder (patient_id, patient_name, order_control, accession_number, "
        "study_name, modality, order_datetime, issuer) VALUES ('MRN-1', 'Siti', '" +
        control + "', '" + accession + "', 'CT Thorax', 'CT', '2024-03-09 10:00:00', '" + issuer + "') RETURNING id");
}

std::string outcome(const TestDatabase& db, const std::string& table, const std::string& id) {
    return *db.sql("SELECT if_flag || ',' || result FROM middleware." + table + " WHERE id = " + id);
}

std::size_t serviceRequestWrites(const FakeFHIR& fhir, const std::string& accession = "") {
    std::size_t n = 0;
    for (const auto& r : fhir.requests()) {
        if (r.method == "PUT" && r.path.starts_with("/fhir/ServiceRequest/") &&
            (accession.empty() || r.path == "/fhir/ServiceRequest/" + accession)) {
            ++n;
        }
    }
    return n;
}

// The write requests the FHIR server answered for `path` ("Patient/P-1"),
// as "METHOD status" in order.
std::vector<std::string> writesTo(const FHIRServer& fhir, const std::string& path) {
    std::vector<std::string> found;
    for (const auto& line : fhir.writes()) {
        if (line.url == "/fhir/" + path) found.push_back(line.method + " " + std::to_string(line.status));
    }
    return found;
}

// One dispatcher process on a database of its own.
class Dispatcher {
public:
    Dispatcher(const std::string& databaseURL, const std::string& fhirURL, const FakeUpstream& pacs) {
        auto env = testing::standardEnv(testing::freePort());
        env["DB_HOST"] = databaseURL;
        env["FHIR_URL"] = fhirURL;
        env["DCM4CHEE_PATIENTS_URL"] = pacs.baseURL() + "pacs/patients";
        env["TIME_ZONE"] = "+7";
        env["LOG_LEVEL"] = "debug";
        program_ = std::make_unique<testing::RunningProgram>(TAVRINMIDDLE_BIN, env);
    }

    const testing::ChildProcess& process() const { return *program_->process; }

    // Both paths are up: the listener hears both channels, the poller ticks.
    bool ready() const {
        return process().waitForLine([](const auto& l) {
            return l.value("msg", "") == tavrin::logline::kListenerSubscribed &&
                   l.value("channel", "") == "examLocation";
        }) && process().waitForMessage(tavrin::logline::kPollerStarted);
    }

    long count(const std::string& msg) const {
        long n = 0;
        for (const auto& line : process().logLines()) n += line.value("msg", "") == msg;
        return n;
    }

private:
    std::unique_ptr<testing::RunningProgram> program_;
};

// The real FHIR server is shared by the tests of the suite (it takes seconds
// to start); each test uses accession numbers and patient ids of its own.
class DispatcherTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (testing::testFHIRServer() && testing::testPGURL()) fhir_ = std::make_unique<FHIRServer>();
    }
    static void TearDownTestSuite() { fhir_.reset(); }
    void SetUp() override {
        TAVRIN_REQUIRE_PG();
        TAVRIN_REQUIRE_FHIR_SERVER();
        ASSERT_TRUE(fhir_) << "the FHIR server did not start";
        db_ = std::make_unique<TestDatabase>();
    }
    std::string insertPatientOrder(const std::string& patientID, const std::string& name, const std::string& sex,
                                   const std::string& birthday, const std::string& accession) {
        return *db_->sql(
            "INSERT INTO middleware.examorder (patient_id, patient_name, patient_sex, patient_birthday, "
            "order_control, accession_number, study_name, modality, order_datetime) VALUES ('" +
            patientID + "', '" + name + "', '" + sex + "', '" + birthday + "', 'NW', '" + accession +
            "', 'CT Thorax', 'CT', '2024-03-09 10:00:00') RETURNING id");
    }
    // The row's outcome once it has one.
    std::string finished(const std::string& table, const std::string& id) {
        eventually([&] { return outcome(*db_, table, id).back() != '0'; });
        return outcome(*db_, table, id);
    }

    static std::unique_ptr<FHIRServer> fhir_;
    std::unique_ptr<TestDatabase> db_;
    FakeUpstream pacs_;
};

std::unique_ptr<FHIRServer> DispatcherTest::fhir_;

TEST_F(DispatcherTest, NotifiedOrdersAndLocationsReachTheFHIRServer) {
    Dispatcher dispatcher(db_->url(), fhir_->baseURL(), pacs_);
    ASSERT_TRUE(dispatcher.ready());

    const std::string created = insertOrder(*db_, "ACC-1");
    ASSERT_TRUE(eventually([&] { return outcome(*db_, "examorder", created) == "1,1"; }))
        << dispatcher.process().stdoutText();
    const auto request = fhir_->read("ServiceRequest", "ACC-1");
    ASSERT_TRUE(request);
    EXPECT_EQ((*request)["status"], "active");
    EXPECT_EQ((*request)["intent"], "order");
    EXPECT_EQ((*request)["subject"]["reference"], "Patient/MRN-1");
    EXPECT_EQ((*request)["occurrenceDateTime"], "2024-03-09T03:00:00Z");  // TIME_ZONE +7
    EXPECT_EQ((*request)["code"]["coding"][0]["display"], "CT Thorax");
    const auto patient = fhir_->read("Patient", "MRN-1");
    ASSERT_TRUE(patient);
    EXPECT_EQ((*patient)["name"][0]["given"][0], "Siti");
    EXPECT_EQ((*patient)["identifier"][0]["value"], "MRN-1");
    EXPECT_EQ(pacs_.requests().size(), 1u);
    EXPECT_TRUE(dispatcher.process().waitForLine([&](const auto& l) {
        return l.value("msg", "") == tavrin::logline::kNotificationReceived && l.value("id", "") == created;
    }));

    const std::string cancelled = insertOrder(*db_, "ACC-1", "CA");
    ASSERT_TRUE(eventually([&] { return outcome(*db_, "examorder", cancelled) == "1,1"; }));
    const auto revoked = fhir_->read("ServiceRequest", "ACC-1");
    EXPECT_EQ((*revoked)["status"], "revoked");
    EXPECT_EQ((*revoked)["code"], (*request)["code"]);

    const std::string location = *db_->sql(
        "INSERT INTO middleware.examlocation (id_location, location_name, modality_code, destination_aet) "
        "VALUES ('CT-1', 'CT Room 1', 'CT', 'CT01') RETURNING id");
    ASSERT_TRUE(eventually([&] { return outcome(*db_, "examlocation", location) == "1,1"; }));
    EXPECT_EQ((*fhir_->read("Location", "CT-1"))["name"], "CT Room 1");

    // One write each, every one taken: the create, the cancellation, the
    // Patient and the Location.
    EXPECT_EQ(writesTo(*fhir_, "ServiceRequest/ACC-1"), (std::vector<std::string>{"PUT 200", "PUT 200"}));
    EXPECT_EQ(writesTo(*fhir_, "Patient/MRN-1"), std::vector<std::string>{"PUT 200"});
    EXPECT_EQ(writesTo(*fhir_, "Location/CT-1"), std::vector<std::string>{"PUT 200"});
}

// A FHIR server that holds one answer back for two seconds: a fault the real
// server cannot be made to show, so this test keeps the stand-in.
class DispatcherWithStandInTest : public ::testing::Test {
protected:
    void SetUp() override {
        TAVRIN_REQUIRE_PG();
        db_ = std::make_unique<TestDatabase>();
    }
    std::unique_ptr<TestDatabase> db_;
    FakeFHIR fhir_;
    FakeUpstream pacs_;
};

TEST_F(DispatcherWithStandInTest, DroppedNotificationsAreLeftToThePollAndForeignRowsToOthers) {
    Dispatcher dispatcher(db_->url(), fhir_.baseURL(), pacs_);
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
    EXPECT_GE(dispatcher.count(tavrin::logline::kPGNotificationDropped), 1);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(serviceRequestWrites(fhir_, "ACC-D" + std::to_string(i)), 1u);

    EXPECT_EQ(outcome(*db_, "examorder", foreign), "0,0");
    EXPECT_EQ(serviceRequestWrites(fhir_, "ACC-P"), 0u);
}

TEST_F(DispatcherTest, TwoDispatchersProcessEachRowExactlyOnce) {
    Dispatcher first(db_->url(), fhir_->baseURL(), pacs_);
    Dispatcher second(db_->url(), fhir_->baseURL(), pacs_);
    ASSERT_TRUE(first.ready());
    ASSERT_TRUE(second.ready());

    db_->sql(
        "INSERT INTO middleware.examorder (patient_id, order_control, accession_number, study_name, modality) "
        "SELECT 'TWO-MRN-' || n, 'NW', 'TWO-' || n, 'CT', 'CT' FROM generate_series(1, 200) AS n");
    ASSERT_TRUE(eventually(
        [&] { return *db_->sql("SELECT count(*) FROM middleware.examorder WHERE if_flag = 0") == "0"; }, 90s));
    ASSERT_TRUE(
        eventually([&] { return *db_->sql("SELECT count(*) FROM middleware.examorder WHERE result = 1") == "200"; }));

    std::map<std::string, int> writes;
    for (const auto& line : fhir_->writes()) {
        if (line.url.starts_with("/fhir/ServiceRequest/TWO-")) ++writes[line.url];
    }
    EXPECT_EQ(writes.size(), 200u);
    for (const auto& [url, n] : writes) EXPECT_EQ(n, 1) << url;
    for (const int n : {1, 100, 200}) {
        const auto stored = fhir_->read("ServiceRequest", "TWO-" + std::to_string(n));
        ASSERT_TRUE(stored) << n;
        EXPECT_EQ((*stored)["subject"]["reference"], "Patient/TWO-MRN-" + std::to_string(n));
    }
}

TEST_F(DispatcherTest, SurvivesTheDatabaseGoingAwayAndComingBack) {
    testing::PGServer server;
    TestDatabase db(server.url());
    Dispatcher dispatcher(db.url(), fhir_->baseURL(), pacs_);
    ASSERT_TRUE(dispatcher.ready());
    const std::string before = insertOrder(db, "ACC-B");
    ASSERT_TRUE(eventually([&] { return outcome(db, "examorder", before) == "1,1"; }));

    const auto listening = dispatcher.count(tavrin::logline::kListenerSubscribed);
    server.stop();
    // The listener loses its connection, the poller's next pass fails: both
    // ask their managers to reconnect.
    ASSERT_TRUE(eventually([&] { return dispatcher.count(tavrin::logline::kListenerFailed) >= 1; }));
    ASSERT_TRUE(eventually([&] { return dispatcher.count(tavrin::logline::kReconnectionAttemptFailed) >= 1; }));
    server.start();
    ASSERT_TRUE(eventually([&] { return dispatcher.count(tavrin::logline::kDatabaseReconnected) >= 2; }, 120s));

    // The listener comes back, and rows written now are processed.
    ASSERT_TRUE(
        eventually([&] { return dispatcher.count(tavrin::logline::kListenerSubscribed) >= listening + 2; }, 60s));
    const std::string after = insertOrder(db, "ACC-A");
    ASSERT_TRUE(eventually([&] { return outcome(db, "examorder", after) == "1,1"; }));
    EXPECT_EQ(*db.sql("SELECT count(*) FROM middleware.examorder WHERE if_flag = 0"), "0");
}

// Two patients whose medical record numbers differ only in letter case are
// two patients. The server's identifier search ignores letter case, so the
// second order's search also finds the first patient's Patient: it must not
// be taken for the second patient's (reconciled, rewritten or referenced).
TEST_F(DispatcherTest, RecordNumbersThatDifferOnlyInLetterCaseStayTwoPatients) {
    Dispatcher dispatcher(db_->url(), fhir_->baseURL(), pacs_);
    ASSERT_TRUE(dispatcher.ready());

    const std::string upper = insertPatientOrder("RM-7A", "Ahmad Fauzi", "M", "1970-01-02", "CASE-UPPER");
    ASSERT_EQ(finished("examorder", upper), "1,1") << dispatcher.process().stdoutText();
    const std::string lower = insertPatientOrder("rm-7a", "Rina Wati", "F", "1991-12-30", "CASE-LOWER");
    EXPECT_EQ(finished("examorder", lower), "1,1") << dispatcher.process().stdoutText();

    const struct Expected {
        std::string id, name, gender, birthDate, accession;
    } patients[] = {{"RM-7A", "Ahmad Fauzi", "male", "1970-01-02", "CASE-UPPER"},
                    {"rm-7a", "Rina Wati", "female", "1991-12-30", "CASE-LOWER"}};
    for (const auto& p : patients) {
        SCOPED_TRACE("Patient/" + p.id);
        const auto patient = fhir_->read("Patient", p.id);
        ASSERT_TRUE(patient);
        EXPECT_EQ((*patient)["name"], json::parse(R"([{"given":[")" + p.name + R"("],"use":"official"}])"));
        EXPECT_EQ((*patient)["gender"], p.gender);
        EXPECT_EQ((*patient)["birthDate"], p.birthDate);
        EXPECT_EQ((*patient)["identifier"],
                  json::parse(R"([{"system":")" + std::string(kMrn) + R"(","value":")" + p.id + R"("}])"));
        const auto request = fhir_->read("ServiceRequest", p.accession);
        ASSERT_TRUE(request);
        EXPECT_EQ((*request)["subject"]["reference"], "Patient/" + p.id);
        // Each Patient was written once, by its own order.
        EXPECT_EQ(writesTo(*fhir_, "Patient/" + p.id), std::vector<std::string>{"PUT 200"});
    }
    EXPECT_EQ(fhir_->search("Patient?identifier=RM-7A").size(), 2u) << "the search this server offers";
}

// Accession numbers, patient ids and location ids become FHIR resource ids,
// which hold only letters, digits, "-" and "." (at most 64). A row whose id
// cannot be one fails before anything is sent for it: no FHIR write and no
// PACS record, since a write that the server would refuse halfway through
// the order would leave the patient written without the order.
TEST_F(DispatcherTest, IDsThatFHIRCannotHoldFailTheRowBeforeAnythingIsSent) {
    Dispatcher dispatcher(db_->url(), fhir_->baseURL(), pacs_);
    ASSERT_TRUE(dispatcher.ready());
    const auto writesBefore = fhir_->writes().size();

    const struct Row {
        std::string name, table, id;
    } rows[] = {
        {"accession number with \"_\"", "examorder", insertPatientOrder("ID-P-1", "Siti", "F", "1980-03-01", "ACC_7")},
        {"patient id with a space", "examorder", insertPatientOrder("P 8", "Siti", "F", "1980-03-01", "ID-ACC-8")},
        {"location id with \"_\"", "examlocation",
         *db_->sql("INSERT INTO middleware.examlocation (id_location, location_name, modality_code, destination_aet) "
                   "VALUES ('CT_ROOM', 'CT Room', 'CT', 'CT01') RETURNING id")},
    };
    for (const auto& row : rows) EXPECT_EQ(finished(row.table, row.id), "1,2") << row.name;

    std::string sent;
    const auto writes = fhir_->writes();
    for (auto i = writesBefore; i < writes.size(); ++i) {
        sent += writes[i].method + " " + writes[i].url + " " + std::to_string(writes[i].status) + "\n";
    }
    EXPECT_EQ(sent, "") << "FHIR writes for rows whose ids FHIR cannot hold";
    EXPECT_EQ(pacs_.requests().size(), 0u) << "PACS records for orders that failed";
}

}  // namespace
}  // namespace tavrin
