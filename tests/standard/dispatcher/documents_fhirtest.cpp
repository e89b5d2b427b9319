// Every document the dispatcher builds for the FHIR server, checked by a real
// FHIR R4 server's $validate: the ServiceRequest of a new order, the stored
// ServiceRequest after a replacement order and after a cancellation, the
// Patient and its reconciliation twin, and the Location, for a table of rows
// with the values that work tables really hold (null, empty and white-space
// texts, surrounding spaces, non-Latin names, missing times).

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "standard/dispatcher/location_sync.hpp"
#include "standard/dispatcher/patient_sync.hpp"
#include "standard/dispatcher/service_request.hpp"
#include "tests/support/fhir_server.hpp"
#include "tests/support/http_client.hpp"

namespace tavrin::dispatcher {
namespace {

using json = nlohmann::json;
using namespace std::chrono;

// An order that yields every member of every document.
ExamOrder fullOrder() {
    ExamOrder o;
    o.id = 1;
    o.patientID = "P-1";
    o.patientName = "Budi Santoso";
    o.patientSex = "M";
    o.patientBirthday = ZonedTime{SysNanos(sys_days{1980y / 3 / 1}) - 7h, 7h};
    o.orderControl = "NW";
    o.accessionNumber = "ACC-1";
    o.studyName = "Thorax PA";
    o.modality = "CR";
    o.ward = "ICU 3";
    o.referringDoctor = "dr. Sari";
    o.attendingDoctor = "dr. Budi";
    o.clinicComments = "batuk";
    o.insurance = "BPJS";
    o.examUrgent = 0;
    o.orderDatetime = ZonedTime{SysNanos(sys_days{2024y / 5 / 1}) + 3h, 0s};
    return o;
}

struct OrderRow {
    std::string name;
    std::function<void(ExamOrder&)> change;
};

const std::vector<OrderRow>& orderRows() {
    using Text = std::optional<std::string>;
    static const std::vector<OrderRow> rows = [] {
        std::vector<OrderRow> r{{"full order", [](ExamOrder&) {}}};
        // Each optional text of the order, null, empty and white space only.
        const std::vector<std::pair<std::string, Text ExamOrder::*>> texts{
            {"study_name", &ExamOrder::studyName},
            {"patient_name", &ExamOrder::patientName},
            {"referring_doctor", &ExamOrder::referringDoctor},
            {"attending_doctor", &ExamOrder::attendingDoctor},
            {"clinic_comments", &ExamOrder::clinicComments},
            {"insurance", &ExamOrder::insurance},
            {"ward", &ExamOrder::ward}};
        for (const auto& [column, field] : texts) {
            r.push_back({column + " null", [field](ExamOrder& o) { o.*field = std::nullopt; }});
            r.push_back({column + " empty", [field](ExamOrder& o) { o.*field = ""; }});
            r.push_back({column + " white space", [field](ExamOrder& o) { o.*field = " \t "; }});
        }
        r.push_back({"insurance with surrounding spaces", [](ExamOrder& o) { o.insurance = "  BPJS  "; }});
        r.push_back({"ward with surrounding spaces", [](ExamOrder& o) { o.ward = "  ICU 3  "; }});
        r.push_back({"modality empty", [](ExamOrder& o) { o.modality = ""; }});
        r.push_back({"modality white space", [](ExamOrder& o) { o.modality = "   "; }});
        r.push_back({"modality with surrounding spaces", [](ExamOrder& o) { o.modality = " CT "; }});
        r.push_back({"Unicode names", [](ExamOrder& o) {
                         o.patientName = "Siti Nurhaliza 王小明 Ñandú";
                         o.studyName = "Röntgen Thorax — PA";
                         o.referringDoctor = "dr. Çelik";
                         o.attendingDoctor = "dr. Ангелина";
                         o.clinicComments = "nyeri dada ±3 hari";
                         o.ward = "病棟 3";
                     }});
        r.push_back({"patient_birthday null", [](ExamOrder& o) { o.patientBirthday = std::nullopt; }});
        r.push_back({"patient_sex null", [](ExamOrder& o) { o.patientSex = std::nullopt; }});
        r.push_back({"order_datetime null", [](ExamOrder& o) { o.orderDatetime = std::nullopt; }});
        r.push_back({"order_datetime with an offset", [](ExamOrder& o) {
                         o.orderDatetime = ZonedTime{SysNanos(sys_days{2024y / 5 / 1}) + 3h, 7h};
                     }});
        r.push_back({"exam_urgent 1", [](ExamOrder& o) { o.examUrgent = 1; }});
        r.push_back({"exam_urgent null", [](ExamOrder& o) { o.examUrgent = std::nullopt; }});
        r.push_back({"every optional member null", [](ExamOrder& o) {
                         o.patientName = o.studyName = o.referringDoctor = o.attendingDoctor = o.clinicComments =
                             o.insurance = o.ward = o.patientSex = std::nullopt;
                         o.patientBirthday = o.orderDatetime = std::nullopt;
                         o.examUrgent = std::nullopt;
                         o.modality = "";
                     }});
        return r;
    }();
    return rows;
}

class DocumentsFHIRTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (testing::testFHIRServer()) server_ = std::make_unique<testing::FHIRServer>();
    }
    static void TearDownTestSuite() { server_.reset(); }
    void SetUp() override {
        TAVRIN_REQUIRE_FHIR_SERVER();
        ASSERT_TRUE(server_) << "the FHIR server did not start";
    }

    // Fails the test for a document the server refuses, naming the row, the
    // document and every issue.
    static void expectValid(const std::string& row, const std::string& document, const json& resource) {
        const auto issues = server_->validate(resource);
        if (issues.empty()) return;
        std::string text;
        for (const auto& issue : issues) text += "\n    " + issue;
        ADD_FAILURE() << "refused: " << row << " / " << document << text << "\n  document: " << resource.dump();
    }

    static std::unique_ptr<testing::FHIRServer> server_;
};

std::unique_ptr<testing::FHIRServer> DocumentsFHIRTest::server_;

TEST_F(DocumentsFHIRTest, TheServerRefusesWhatR4ForbidsAndAcceptsTheRest) {
    const json request = buildServiceRequestCreateWithDateTime(fullOrder(), "Patient/P-1", "");
    const json patient = buildPatientResource(fullOrder(), "P-1", "P-1");
    EXPECT_EQ(server_->validate(request), std::vector<std::string>{});
    EXPECT_EQ(server_->validate(patient), std::vector<std::string>{});

    struct Case {
        std::string fault;
        const json& valid;
        std::function<void(json&)> change;
    };
    const std::vector<Case> cases{
        {"an id R4 cannot hold", request, [](json& r) { r["id"] = "ACC_1"; }},
        {"an id with a space", patient, [](json& r) { r["id"] = "P 1"; }},
        {"an empty list", request, [](json& r) { r["performer"] = json::array(); }},
        {"an empty text", request, [](json& r) { r["requester"]["display"] = ""; }},
        {"a white-space text", request, [](json& r) { r["requester"]["display"] = "  "; }},
        {"a code with surrounding spaces", request,
         [](json& r) { r["extension"][0]["valueCodeableConcept"]["coding"][0]["code"] = " CR "; }},
        {"no intent", request, [](json& r) { r.erase("intent"); }},
        {"an unknown member", request, [](json& r) { r["accession"] = "ACC-1"; }},
        {"a gender outside its code list", patient, [](json& r) { r["gender"] = "woman"; }},
        {"an extension with a value and extensions", request,
         [](json& r) {
             r["extension"][1]["extension"] = json::array({{{"url", "x"}, {"valueString", "y"}}});
         }},
    };
    for (const auto& c : cases) {
        json bad = c.valid;
        c.change(bad);
        EXPECT_FALSE(server_->validate(bad).empty()) << c.fault << ": " << bad.dump();
    }
}

TEST_F(DocumentsFHIRTest, EveryOrderDocumentIsValidR4) {
    // The ServiceRequest a replacement or cancellation starts from: the full
    // order's, as the server stored it (with its meta).
    const ExamOrder full = fullOrder();
    const json created = buildServiceRequestCreateWithDateTime(full, "Patient/P-1", "");
    const auto put = testing::request(server_->port(), "PUT", "/fhir/ServiceRequest/ACC-1",
                                      {{"Content-Type", "application/fhir+json"}}, created.dump());
    ASSERT_TRUE(put && put->status / 100 == 2) << (put ? put->body : "no answer");
    const json stored = *server_->read("ServiceRequest", "ACC-1");

    for (const auto& row : orderRows()) {
        ExamOrder order = fullOrder();
        row.change(order);
        const std::string patientReference = "Patient/" + order.patientID;

        json create = buildServiceRequestCreateWithDateTime(order, patientReference, "");
        expectValid(row.name, "ServiceRequest of a new order", create);

        json replaced = stored;
        updateServiceRequestFields(replaced, order, order.patientID);
        expectValid(row.name, "stored ServiceRequest after a replacement order", replaced);

        json revoked = create;
        revoked["status"] = "revoked";
        expectValid(row.name, "ServiceRequest after a cancellation", revoked);

        expectValid(row.name, "Patient", buildPatientResource(order, order.patientID, order.patientID));
        expectValid(row.name, "reconciliation Patient",
                    buildPatientResource(order, "mirth-77", order.patientID + "Unscheduled"));
    }
}

TEST_F(DocumentsFHIRTest, EveryLocationDocumentIsValidR4) {
    using Text = std::optional<std::string>;
    struct Row {
        std::string name;
        Text modalityCode;
        Text destinationAET;
        std::string locationName = "CT Room 1";
    };
    const std::vector<Row> rows{
        {"modality code and AE title", "CT", "CT01"},
        {"modality code null", std::nullopt, "CT01"},
        {"modality code empty", "", "CT01"},
        {"modality code white space", "  ", "CT01"},
        {"modality code with surrounding spaces", " CT ", "CT01"},
        {"AE title null", "CT", std::nullopt},
        {"AE title empty", "CT", ""},
        {"AE title white space", "CT", "  "},
        {"both null", std::nullopt, std::nullopt},
        {"Unicode name", "MR", "MR01", "Ruang MRI — 磁気共鳴"},
    };
    for (const auto& row : rows) {
        ExamLocation location;
        location.id = 1;
        location.idLocation = "CT-ROOM-1";
        location.locationName = row.locationName;
        location.modalityCode = row.modalityCode;
        location.destinationAET = row.destinationAET;
        location.active = true;
        expectValid(row.name, "Location", buildLocationResource(location));
    }
}

}  // namespace
}  // namespace tavrin::dispatcher
