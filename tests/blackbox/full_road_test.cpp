// The whole road of an order and a report through both built services, the
// development stand-ins (PostgREST front, PACS, verification service), a real
// FHIR R4 server (tests/peers/fhir-server), a real PostgreSQL middleware
// database and a real MariaDB HIS database — the stack of scripts/run, with
// the real FHIR server in place of the FHIR stand-in.

#include <functional>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "standard/log_lines.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/fhir_server.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/mysql_database.hpp"
#include "tests/support/pg_database.hpp"
#include "tests/support/programs.hpp"

namespace tavrin {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::ChildProcess;
using testing::eventually;
using testing::TempDir;

// Resolves the name against the db directory under TAVRIN_SOURCE_DIR, so the seed scripts are read
// from the source tree and not from a copy beside the test binary.
std::string fileText(const std::string& name) {
    return testing::readFile(std::filesystem::path(TAVRIN_SOURCE_DIR) / "db" / name);
}

class FullRoad : public ::testing::Test {
protected:
    void SetUp() override {
        TAVRIN_REQUIRE_PG();
        TAVRIN_REQUIRE_MYSQL();
        TAVRIN_REQUIRE_FHIR_SERVER();
        fhir_ = std::make_unique<testing::FHIRServer>();
        middleware_ = std::make_unique<testing::TestDatabase>();
        // Seeded before any service starts, so neither service ever meets an empty or half-filled
        // database.
        middleware_->sql(fileText("demo-middleware.sql"));
        his_ = std::make_unique<testing::TestHISDatabase>();
        his_->sql(fileText("demo-his.sql"));

        // The port is chosen here and not by the program because the same number goes into its
        // command line and into the URLs handed to both services.
        standinsPort_ = testing::freePort();
        standins_ = std::make_unique<ChildProcess>(
            TAVRIN_STANDINS_BIN, standinsDir_.path(), std::map<std::string, std::string>{},
            std::vector<std::string>{"--port", std::to_string(standinsPort_), "--database", middleware_->plainURL(),
                                     "--anon-key", "anon-key", "--verify-key", "verify-key"});
        ASSERT_TRUE(testing::waitForPort(standinsPort_));
        const std::string standins = "http://127.0.0.1:" + std::to_string(standinsPort_);

        apiPort_ = testing::freePort();
        auto standard = testing::standardEnv(apiPort_, standins + "/postgrest/");
        standard["POSTGREST_ANONKEY"] = "anon-key";
        standard["DB_HOST"] = middleware_->url();
        standard["FHIR_URL"] = fhir_->baseURL();
        standard["DCM4CHEE_PATIENTS_URL"] = standins + "/pacs/patients";
        // Written without a sign here, while the dispatcher tests use "+7". Both shift the order
        // time alike: 08:00 local becomes 01:00 UTC.
        standard["TIME_ZONE"] = "7";
        gateway_ = std::make_unique<testing::RunningProgram>(TAVRINMIDDLE_BIN, standard);

        customHealthPort_ = testing::freePort();
        // The second service shares the middleware database and the FHIR server with the first,
        // and adds the HIS database and the verification endpoint. The half-second interval keeps
        // its sync passes well inside the waits of the test.
        const std::map<std::string, std::string> custom = {
            {"DB_HOST", middleware_->plainURL()},
            {"EXAMREPORT_SYNC", "true"},
            {"EXAMORDER_SYNC", "true"},
            {"SYNC_INTERVAL", "500ms"},
            {"TORVALEN_REPORT", "true"},
            {"TORVALEN_ORDER", "true"},
            {"DB_TORVALEN", his_->dsn() + "?timeout=5s"},
            {"RAVELO_REPORT", "true"},
            {"RAVELO_REPORT_X_API_KEY", "verify-key"},
            {"RAVELO_REPORT_VERIFY_URL", standins + "/verify"},
            {"FHIR_URL", fhir_->baseURL()},
            {"HEALTH_SERVER_PORT", std::to_string(customHealthPort_)},
        };
        sync_ = std::make_unique<testing::RunningProgram>(TAVRINMIDDLE_CUSTOM_BIN, custom);
        ASSERT_TRUE(testing::waitForPort(apiPort_));
        ASSERT_TRUE(testing::waitForPort(customHealthPort_));
        // An open API port does not show that the listener has subscribed, and PostgreSQL delivers
        // a notification only to sessions already listening. Without this wait the first order
        // could miss its notification and be left to the poller.
        ASSERT_TRUE(gateway_->process->waitForLine([](const auto& l) {
            return l.value("msg", "") == tavrin::logline::kListenerSubscribed &&
                   l.value("channel", "") == "examLocation";
        }));
    }

    // Calls the gateway as the HIS would, with both credential headers. The result is empty when
    // no reply came, so callers assert on it before reading the status.
    std::optional<testing::HTTPReply> his(std::string_view method, std::string_view target,
                                          std::string_view body = {}) {
        return testing::request(apiPort_, method, target, {{"x-id", testing::kTestXID}, {"x-key", testing::kTestXKey}},
                                body);
    }
    // Any answer other than 200 becomes a null json, whose size is 0. A poll for one element
    // therefore just tries again, and a size assertion fails cleanly.
    json standins(const std::string& path) {
        auto reply = testing::request(standinsPort_, "GET", path);
        return reply && reply->status == 200 ? json::parse(reply->body) : json();
    }
    std::string middleware(const std::string& sql) { return middleware_->sql(sql).value_or("<none>"); }
    std::string hisTable(const std::string& sql) { return his_->sql(sql).value_or("<none>"); }

    std::unique_ptr<testing::FHIRServer> fhir_;
    std::unique_ptr<testing::TestDatabase> middleware_;
    std::unique_ptr<testing::TestHISDatabase> his_;
    TempDir standinsDir_;
    unsigned short standinsPort_ = 0, apiPort_ = 0, customHealthPort_ = 0;
    std::unique_ptr<ChildProcess> standins_;
    std::unique_ptr<testing::RunningProgram> gateway_;
    std::unique_ptr<testing::RunningProgram> sync_;
};

// The steps build on one another through accession number ACC-001: the NW order, the SN booking,
// the report, then the CM row. Each wait must succeed before the next step, since later checks
// read what earlier ones stored.
TEST_F(FullRoad, AnOrderAndItsReportTravelTheWholeRoad) {
    // The HIS submits a new order; PostgREST stores it; the dispatcher hears it.
    const json order = {{"PatientID", "P-001"},
                        {"PatientName", "Siti Aminah"},
                        {"PatientSex", "F"},
                        {"PatientBirthday", "1980-02-29"},
                        {"OrderControl", "NW"},
                        {"AccessionNumber", "ACC-001"},
                        {"StudyCode", "RAD001"},
                        {"StudyName", "Thorax PA"},
                        {"Modality", "CR"},
                        {"OrderDatetime", "2024-12-15 08:00:00"},
                        {"Field1", "2024/12/15/000001"},
                        {"Field2", "PR202412150001"}};
    auto submitted = his("POST", "/order", order.dump());
    ASSERT_TRUE(submitted);
    EXPECT_EQ(submitted->status, 201);
    EXPECT_EQ(json::parse(submitted->body)["pesan"], "Order berhasil ditambahkan");

    // "1,1" means processed with success. A failed row would read "1,2" and never match, so it
    // shows up here as a timeout.
    ASSERT_TRUE(eventually([&] {
        return middleware("SELECT if_flag || ',' || result FROM middleware.examorder WHERE order_control = 'NW'") ==
               "1,1";
    }));
    const auto request = fhir_->read("ServiceRequest", "ACC-001");
    ASSERT_TRUE(request);
    EXPECT_EQ((*request)["subject"]["reference"], "Patient/P-001");
    EXPECT_EQ((*request)["occurrenceDateTime"], "2024-12-15T01:00:00Z");  // TIME_ZONE 7
    EXPECT_EQ((*request)["code"]["coding"][0]["display"], "Thorax PA");
    const auto patient = fhir_->read("Patient", "P-001");
    ASSERT_TRUE(patient);
    EXPECT_EQ((*patient)["birthDate"], "1980-02-29");
    EXPECT_EQ((*patient)["name"][0]["given"][0], "Siti Aminah");
    // This FHIR server is fresh, so its whole write log can be compared. The exact list proves
    // that the Patient was written before the ServiceRequest that refers to it, and that nothing
    // was written twice.
    std::vector<std::string> writes;
    for (const auto& line : fhir_->writes()) {
        writes.push_back(line.method + " " + line.url + " " + std::to_string(line.status));
    }
    EXPECT_EQ(writes,
              (std::vector<std::string>{"PUT /fhir/Patient/P-001 200", "PUT /fhir/ServiceRequest/ACC-001 200"}));
    const json pacs = standins("/pacs/patients");
    ASSERT_EQ(pacs.size(), 1u);
    // 00100020 is the DICOM tag of the Patient ID, as the DICOM JSON model spells it.
    EXPECT_EQ(pacs[0]["00100020"]["Value"][0], "P-001");

    // Radiology books the exam: the SN order reaches the HIS tables.
    middleware(
        "INSERT INTO middleware.examorder (patient_id, order_control, accession_number, study_code, modality, issuer) "
        "VALUES ('P-001', 'SN', 'ACC-001', 'RAD001', 'CR', 'P')");
    // Issuer P keeps the dispatcher away from this row, so the result can only come from the sync
    // service. If the wait fails, field1 is printed because the service leaves its outcome text
    // there.
    ASSERT_TRUE(eventually([&] {
        return middleware("SELECT result FROM middleware.examorder WHERE order_control = 'SN'") == "1";
    })) << middleware("SELECT field1 FROM middleware.examorder WHERE order_control = 'SN'");
    // The no_rawat value equals Field1 of the NW order; the SN row itself was inserted without it.
    EXPECT_EQ(middleware("SELECT field1 FROM middleware.examorder WHERE order_control = 'SN'"),
              "SUCCESS: Synced to Torvalen - no_rawat=2024/12/15/000001, kd_jenis_prw=RAD001");
    // CONCAT gives NULL if one argument is NULL, so this single comparison also proves that all
    // four columns were filled.
    EXPECT_EQ(hisTable("SELECT CONCAT(nip, '|', kd_dokter, '|', biaya, '|', id_order) FROM periksa_radiologi"),
              "198501012010011001|D0002|165000|ACC-001");
    // The HIS row is found by the value sent as Field2 of the submitted order.
    EXPECT_EQ(hisTable("SELECT user_konfirmasi FROM order_service_rad WHERE noorder = 'PR202412150001'"),
              "Budi Santoso");

    // The final report reaches the HIS and is verified.
    middleware(
        "INSERT INTO middleware.examreport (accession_number, confirm_date_time, report, report_status, issuer) "
        "VALUES ('ACC-001', '2024-12-15 10:15:00', 'Cor dan pulmo dalam batas normal.', 'C', 'P')");
    ASSERT_TRUE(eventually([&] { return middleware("SELECT result FROM middleware.examreport") == "1"; }));
    // The one confirm_date_time is stored as a separate date and time; joining them with a space
    // must give back 2024-12-15 10:15:00.
    EXPECT_EQ(
        hisTable("SELECT CONCAT(hasil, '|', tgl_periksa, ' ', jam) FROM hasil_radiologi WHERE id_order = 'ACC-001'"),
        "Cor dan pulmo dalam batas normal.|2024-12-15 10:15:00");
    // Each handler records its own result: the writer's may land before the
    // verification has been sent.
    json verified;
    // The assignment inside the condition keeps the last answer, so the failure message and the
    // comparison below see exactly what the poll saw.
    ASSERT_TRUE(eventually([&] { return (verified = standins("/verify")).size() == 1; })) << verified.dump();
    EXPECT_EQ(verified[0], json::parse(R"({"accession_number":"ACC-001","doctor_id":"DR-1"})"));

    // The HIS reads back the result link of a later CM row, and the report.
    middleware(
        "INSERT INTO middleware.examorder (patient_id, order_control, accession_number, modality, issuer, urllink) "
        "VALUES ('P-001', 'CM', 'ACC-001', 'CR', 'P', 'http://pacs.local/viewer/ACC-001')");
    // Three order rows carry ACC-001 by now, and only the CM row was given a urllink, so the
    // answer has to come from that one.
    auto link = his("GET", "/order?acc=ACC-001");
    ASSERT_TRUE(link);
    EXPECT_EQ(link->status, 200);
    EXPECT_EQ(json::parse(link->body), json::parse(R"({"kode":200,"urllink":"http://pacs.local/viewer/ACC-001"})"));
    auto report = his("GET", "/report?acc=ACC-001");
    ASSERT_TRUE(report);
    EXPECT_EQ(report->status, 200);
    const json body = json::parse(report->body);
    EXPECT_EQ(body["kode"], 200);
    EXPECT_EQ(body["report"], "Cor dan pulmo dalam batas normal.");
    EXPECT_EQ(body["report_status"], "C");

    // PostgREST's errors reach the HIS inside the envelope.
    auto unknown = his("GET", "/order?no_such_column=eq.1");
    // 42703 is PostgreSQL's code for an undefined column. Here "pesan" holds the error as an
    // object, whereas the accepted order got a plain string.
    ASSERT_TRUE(unknown);
    EXPECT_EQ(unknown->status, 400);
    EXPECT_EQ(json::parse(unknown->body)["pesan"]["code"], "42703");
}

}  // namespace
}  // namespace tavrin
