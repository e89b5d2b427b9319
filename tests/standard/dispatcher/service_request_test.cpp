/*
 * Pins down the ServiceRequest JSON that is built from an ExamOrder, and how it reaches a FHIR
 * server. The first tests compare built documents, whole or member by member, with expected JSON.
 * The next ones lay an order over a stored resource and check which members change and which
 * survive. The last ones send through a real FHIRClient to a FakeFHIR server, then inspect the
 * recorded requests, the stored resource and the captured log lines. Two sample orders, one full
 * and one minimal, feed nearly all of this, so a change to either shifts many expectations.
 */
#include "standard/dispatcher/service_request.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "common/json/document.hpp"
#include "standard/dispatcher/fhir_client.hpp"
#include "standard/log_lines.hpp"
#include "tests/support/fake_fhir.hpp"
#include "tests/support/log_capture.hpp"

namespace tavrin::dispatcher {
namespace {

using json = nlohmann::json;
using namespace std::chrono;

// Builds the UTC instant by subtracting the offset from the wall clock, and keeps the offset
// beside it for formatting. For example, 10:00 at +7h is stored as 03:00 UTC, and 23:59:59 at
// -3h30 becomes 03:29:59 UTC on the next day.
ZonedTime at(sys_days day, seconds timeOfDay, seconds offset, nanoseconds fraction = nanoseconds(0)) {
    // `timeOfDay` is wall-clock time in `offset`.
    return ZonedTime{SysNanos(day) + timeOfDay - offset + fraction, offset};
}

// Every member the resource can carry, with surrounding spaces where trimming
// matters and the order time in a non-UTC offset.
ExamOrder fullOrder() {
    ExamOrder o;
    o.id = 7;
    o.patientID = "P-1";
    o.orderControl = "NW";
    o.accessionNumber = "ACC-1";
    o.studyName = "Thorax PA";
    o.modality = "CR";
    o.ward = " ICU 3 ";
    o.referringDoctor = "dr. Sari";
    o.attendingDoctor = "dr. Budi";
    o.clinicComments = "batuk";
    o.insurance = " BPJS ";
    o.examUrgent = 1;
    o.orderDatetime = at(sys_days{2024y / 5 / 1}, 10h, 7h);
    return o;
}

// Sets just what a new order needs here. The study name, ward, urgency and order time stay null
// and the modality stays empty, so a test can switch on one field and see its effect alone.
ExamOrder minimalOrder() {
    ExamOrder o;
    o.id = 8;
    o.patientID = "P-2";
    o.orderControl = "NW";
    o.accessionNumber = "ACC-2";
    return o;
}

// Compared as text, not as parsed JSON, so member order and spacing count. Members are in
// alphabetical order because nlohmann::json keeps object keys sorted by default. The ward and
// insurance appear without the spaces they have in fullOrder, and the time keeps its +07:00 offset
// instead of being turned into UTC.
constexpr std::string_view kFullOrderDocument =
    R"({"code":{"coding":[{"code":"24531-6","display":"Thorax PA","system":"http://loinc.org"}]},)"
    R"("extension":[{"url":"https://tavrinmiddle.example.org/fhir/StructureDefinition/modality",)"
    R"("valueCodeableConcept":{"coding":[{"code":"CR","system":"http://dicom.nema.org/resources/ontology/DCM"}]}},)"
    R"({"url":"https://tavrinmiddle.example.org/fhir/StructureDefinition/locationCode","valueString":"ICU 3"}],)"
    R"("id":"ACC-1",)"
    R"("identifier":[{"system":"https://tavrinmiddle.example.org/fhir/NamingSystem/accession-number","value":"ACC-1"}],)"
    R"("insurance":[{"display":"BPJS"}],"intent":"order","occurrenceDateTime":"2024-05-01T10:00:00+07:00",)"
    R"("performer":[{"display":"dr. Budi"}],"priority":"stat",)"
    R"("reasonCode":[{"coding":[{"code":"386661006","display":"batuk","system":"http://snomed.info/sct"}]}],)"
    R"("requester":{"display":"dr. Sari"},"resourceType":"ServiceRequest","status":"active",)"
    R"("subject":{"reference":"Patient/P-1"}})";

// Members without a source value are left out, not written as null or as empty arrays. Priority is
// the exception: a null urgency still gives "routine".
constexpr std::string_view kMinimalOrderDocument =
    R"({"id":"ACC-2",)"
    R"("identifier":[{"system":"https://tavrinmiddle.example.org/fhir/NamingSystem/accession-number","value":"ACC-2"}],)"
    R"("intent":"order","priority":"routine","resourceType":"ServiceRequest","status":"active",)"
    R"("subject":{"reference":"Patient/P-2"}})";

TEST(ServiceRequestDocument, FullAndMinimalNewOrders) {
    EXPECT_EQ(encodeJSON(buildServiceRequestCreateWithDateTime(fullOrder(), "Patient/P-1", "")), kFullOrderDocument);
    EXPECT_EQ(encodeJSON(buildServiceRequestCreateWithDateTime(minimalOrder(), "Patient/P-2", "")),
              kMinimalOrderDocument);
}

// One member of the created resource under a change to the minimal order.
struct MemberCase {
    std::string name;
    std::function<void(ExamOrder&)> change;
    std::string member;
    std::optional<json> expected;  // nullopt: member absent
    // A table row that leaves out the last two members gets these defaults. They are filled by
    // position, so a row that sets correctedDateTime has to spell out patientReference too.
    std::string patientReference = "Patient/P-2";
    std::string correctedDateTime = "";
};

// Runs a table in which each row changes a minimal order and looks at a single member of the
// result, so a failure names the rule that broke.
TEST(ServiceRequestDocument, MembersFollowTheOrder) {
    const std::string ext = "https://tavrinmiddle.example.org/fhir/StructureDefinition/";
    // In nlohmann initialiser lists, a list of pairs that start with a string becomes an object.
    // json::array states outright that a one-item array is meant, instead of leaving the choice to
    // the braces.
    const json modalityCT = {
        {"url", ext + "modality"},
        {"valueCodeableConcept",
         {{"coding", json::array({{{"system", "http://dicom.nema.org/resources/ontology/DCM"}, {"code", "CT"}}})}}}};
    const std::vector<MemberCase> cases = {
        {"urgent 1 is stat", [](ExamOrder& o) { o.examUrgent = 1; }, "priority", "stat"},
        {"urgent 0 is routine", [](ExamOrder& o) { o.examUrgent = 0; }, "priority", "routine"},
        {"urgent 2 is routine", [](ExamOrder& o) { o.examUrgent = 2; }, "priority", "routine"},
        {"urgent null is routine", [](ExamOrder&) {}, "priority", "routine"},
        {"empty study name keeps code, without display", [](ExamOrder& o) { o.studyName = ""; }, "code",
         json{{"coding", json::array({{{"system", "http://loinc.org"}, {"code", "24531-6"}}})}}},
        {"blank study name keeps code, without display", [](ExamOrder& o) { o.studyName = " \u00A0\t"; }, "code",
         json{{"coding", json::array({{{"system", "http://loinc.org"}, {"code", "24531-6"}}})}}},
        {"study name is sent as it stands", [](ExamOrder& o) { o.studyName = " Thorax PA "; }, "code",
         json{{"coding",
               json::array({{{"system", "http://loinc.org"}, {"code", "24531-6"}, {"display", " Thorax PA "}}})}}},
        {"null study name: no code", [](ExamOrder&) {}, "code", std::nullopt},
        {"empty referring doctor: no requester", [](ExamOrder& o) { o.referringDoctor = ""; }, "requester",
         std::nullopt},
        {"blank referring doctor: no requester", [](ExamOrder& o) { o.referringDoctor = "  "; }, "requester",
         std::nullopt},
        {"referring doctor is sent as it stands", [](ExamOrder& o) { o.referringDoctor = " dr. Sari"; }, "requester",
         json{{"display", " dr. Sari"}}},
        {"empty attending doctor: no performer", [](ExamOrder& o) { o.attendingDoctor = ""; }, "performer",
         std::nullopt},
        {"blank attending doctor: no performer", [](ExamOrder& o) { o.attendingDoctor = "\u3000"; }, "performer",
         std::nullopt},
        {"empty comments: no reasonCode", [](ExamOrder& o) { o.clinicComments = ""; }, "reasonCode", std::nullopt},
        {"blank comments: no reasonCode", [](ExamOrder& o) { o.clinicComments = "\n\uFEFF"; }, "reasonCode",
         std::nullopt},
        {"insurance is trimmed", [](ExamOrder& o) { o.insurance = "\t BPJS Kesehatan \u00A0"; }, "insurance",
         json::array({{{"display", "BPJS Kesehatan"}}})},
        {"blank insurance: none", [](ExamOrder& o) { o.insurance = " \u3000 "; }, "insurance", std::nullopt},
        {"no modality, null ward: no extension", [](ExamOrder&) {}, "extension", std::nullopt},
        {"blank ward alone: no extension", [](ExamOrder& o) { o.ward = " \u2003"; }, "extension", std::nullopt},
        {"modality first, then trimmed ward",
         [](ExamOrder& o) {
             // Both are set because JSON arrays compare in order: the modality has to come before
             // the ward.
             o.modality = "CT";
             o.ward = "\u3000 ER 2 ";
         },
         "extension", json::array({modalityCT, {{"url", ext + "locationCode"}, {"valueString", "ER 2"}}})},
        {"blank modality: no extension", [](ExamOrder& o) { o.modality = " "; }, "extension", std::nullopt},
        {"modality is a code: trimmed, inner runs one space", [](ExamOrder& o) { o.modality = "\tC \u00A0T "; },
         "extension",
         json::array({{{"url", ext + "modality"},
                       {"valueCodeableConcept",
                        {{"coding", json::array({{{"system", "http://dicom.nema.org/resources/ontology/DCM"},
                                                  {"code", "C T"}}})}}}}})},
        {"null order time: no occurrence", [](ExamOrder&) {}, "occurrenceDateTime", std::nullopt},
        {"UTC order time ends in Z, fraction dropped",
         [](ExamOrder& o) { o.orderDatetime = at(sys_days{2024y / 5 / 1}, 3h, 0s, 750ms); }, "occurrenceDateTime",
         "2024-05-01T03:00:00Z"},
        {"negative offset keeps its own wall clock",
         [](ExamOrder& o) { o.orderDatetime = at(sys_days{2023y / 12 / 31}, 23h + 59min + 59s, -(3h + 30min)); },
         "occurrenceDateTime", "2023-12-31T23:59:59-03:30"},
        {"corrected time wins over order time",
         [](ExamOrder& o) { o.orderDatetime = at(sys_days{2024y / 5 / 1}, 3h, 0s); }, "occurrenceDateTime",
         "2024-05-01T10:00:00+07:00", "Patient/P-2", "2024-05-01T10:00:00+07:00"},
        {"empty patient reference: no subject", [](ExamOrder&) {}, "subject", std::nullopt, ""},
        {"null accession: no id", [](ExamOrder& o) { o.accessionNumber.reset(); }, "id", std::nullopt},
        {"null accession: no identifier", [](ExamOrder& o) { o.accessionNumber.reset(); }, "identifier", std::nullopt},
        {"null accession: still active", [](ExamOrder& o) { o.accessionNumber.reset(); }, "status", "active"},
        {"null accession: still an order", [](ExamOrder& o) { o.accessionNumber.reset(); }, "intent", "order"},
    };
    for (const auto& c : cases) {
        // A fresh order for each row, so that one row's change cannot leak into the next.
        ExamOrder order = minimalOrder();
        c.change(order);
        const json doc = buildServiceRequestCreateWithDateTime(order, c.patientReference, c.correctedDateTime);
        if (c.expected) {
            // Stops the test here if the member is absent, since at() would throw on a missing
            // key.
            ASSERT_TRUE(doc.contains(c.member)) << c.name << ": " << doc.dump();
            EXPECT_EQ(doc.at(c.member), *c.expected) << c.name;
        } else {
            EXPECT_FALSE(doc.contains(c.member)) << c.name << ": " << doc.dump();
        }
    }
}

// The base holds what an order can say about a resource that may already exist. Identity and state
// members are kept out of it, so laying it over a stored resource cannot overwrite them, while the
// order time is included.
TEST(ServiceRequestDocument, BaseCarriesNoCreationMembers) {
    const json base = buildServiceRequestBase(fullOrder(), "Patient/P-1");
    for (const char* member : {"id", "identifier", "status", "intent"}) EXPECT_FALSE(base.contains(member)) << member;
    EXPECT_EQ(base.at("occurrenceDateTime"), "2024-05-01T10:00:00+07:00");
}

// A resource as the server holds it after an earlier order and a cancellation.
json storedResource() {
    return json::parse(R"({
        "resourceType": "ServiceRequest", "id": "ACC-1",
        "meta": {"versionId": "4", "lastUpdated": "2024-05-02T01:00:00Z"},
        "identifier": [{"system": "urn:other", "value": "ACC-1"}],
        "status": "revoked", "priority": "stat",
        "code": {"coding": [{"system": "http://loinc.org", "code": "24531-6", "display": "Old study"}]},
        "extension": [{"url": "urn:a", "valueString": "a"}, {"url": "urn:b", "valueString": "b"},
                      {"url": "urn:c", "valueString": "c"}],
        "requester": {"display": "dr. Old"},
        "subject": {"reference": "Patient/OLD"},
        "note": [{"text": "kept"}]
    })");
}

TEST(ServiceRequestUpdate, ReplacementLaysOrderMembersOverTheStoredResource) {
    ExamOrder order = minimalOrder();
    order.studyName = "MRI Brain";
    order.modality = "MR";
    order.orderDatetime = at(sys_days{2024y / 5 / 3}, 8h + 15min, 7h);

    json resource = storedResource();
    // Takes the bare patient id and adds the "Patient/" prefix itself, unlike
    // applyServiceRequestUpdates, which is given the whole reference.
    updateServiceRequestFields(resource, order, "FHIR-9");
    // Members the order yields replace the stored ones whole: the single modality extension takes
    // the place of all three old ones. Priority falls from stat to routine because the order's
    // urgency is null. Status, identifier, meta and note stay, as does the requester, since the
    // order names no referring doctor. The missing intent is filled in as "order".
    EXPECT_EQ(
        encodeJSON(resource),
        R"({"code":{"coding":[{"code":"24531-6","display":"MRI Brain","system":"http://loinc.org"}]},)"
        R"("extension":[{"url":"https://tavrinmiddle.example.org/fhir/StructureDefinition/modality",)"
        R"("valueCodeableConcept":{"coding":[{"code":"MR","system":"http://dicom.nema.org/resources/ontology/DCM"}]}}],)"
        R"("id":"ACC-1","identifier":[{"system":"urn:other","value":"ACC-1"}],"intent":"order",)"
        R"("meta":{"lastUpdated":"2024-05-02T01:00:00Z","versionId":"4"},"note":[{"text":"kept"}],)"
        R"("occurrenceDateTime":"2024-05-03T08:15:00+07:00","priority":"routine",)"
        R"("requester":{"display":"dr. Old"},"resourceType":"ServiceRequest","status":"revoked",)"
        R"("subject":{"reference":"Patient/FHIR-9"}})");
}

TEST(ServiceRequestUpdate, MembersTheOrderDoesNotYieldStayAsStored) {
    const json stored = storedResource();
    json resource = stored;
    // An intent that is already present must survive; "order" is filled in only where there is
    // none.
    resource["intent"] = "plan";
    ExamOrder order = minimalOrder();  // null study name, empty modality, null ward
    // A ward of spaces yields no extension, so the three stored ones must stay and not be replaced
    // by an empty array.
    order.ward = "   ";
    applyServiceRequestUpdates(resource, order, "Patient/P-2");
    EXPECT_EQ(resource.at("code"), stored.at("code"));
    EXPECT_EQ(resource.at("extension"), stored.at("extension"));
    EXPECT_EQ(resource.at("intent"), "plan");
    EXPECT_EQ(resource.at("subject"), json({{"reference", "Patient/P-2"}}));
    EXPECT_EQ(resource.at("priority"), "routine");
}

TEST(PutStudyFHIR, WritesTheNewOrderUnderItsAccessionNumber) {
    const http::HTTPClient httpClient;
    testing::FakeFHIR fhir;
    testing::LogCapture logs;
    // Runs the whole path: the document is built from the order, logged, and sent by PUT to an
    // address that ends in the accession number. The result converts to true on success.
    ASSERT_TRUE(putStudyFHIR(Context(), fullOrder(), FHIRClient(httpClient, fhir.baseURL(), logs.logger())));

    const auto requests = fhir.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "PUT");
    EXPECT_EQ(requests[0].path, "/fhir/ServiceRequest/ACC-1");
    EXPECT_EQ(requests[0].body, kFullOrderDocument);

    // Other lines may be logged as well, so the loop picks out two by message. Without these flags
    // the test would pass even if neither line had been written.
    bool sawDateTime = false, sawPayload = false;
    for (const auto& line : logs.lines()) {
        if (line["msg"] == tavrin::logline::kOrderTimeUsedAsOccurrence) {
            sawDateTime = true;
            EXPECT_EQ(line["level"], "DEBUG");
            EXPECT_EQ(line["accession_number"], "ACC-1");
            EXPECT_EQ(line["datetime"], "2024-05-01T10:00:00+07:00");
        }
        if (line["msg"] == tavrin::logline::kServiceRequestPutPrepared) {
            sawPayload = true;
            EXPECT_EQ(line["url"], fhir.baseURL() + "ServiceRequest/ACC-1");
            // The payload is logged as a JSON object, not as a string, so it is compared by
            // content and key order does not matter.
            EXPECT_EQ(line["payload"], json::parse(kFullOrderDocument));
        }
    }
    EXPECT_TRUE(sawDateTime);
    EXPECT_TRUE(sawPayload);
}

// A null order time does not stop the write. The document goes out without occurrenceDateTime, and
// exactly one warning carries the accession number.
TEST(PutStudyFHIR, MissingOrderTimeIsWarnedAndLeftOut) {
    const http::HTTPClient httpClient;
    testing::FakeFHIR fhir;
    testing::LogCapture logs;
    ASSERT_TRUE(putStudyFHIR(Context(), minimalOrder(), FHIRClient(httpClient, fhir.baseURL(), logs.logger())));
    ASSERT_EQ(fhir.requests().size(), 1u);
    EXPECT_EQ(fhir.requests()[0].body, kMinimalOrderDocument);

    int warnings = 0;
    for (const auto& line : logs.lines()) {
        if (line["msg"] != tavrin::logline::kOrderTimeMissing) continue;
        ++warnings;
        EXPECT_EQ(line["level"], "WARN");
        EXPECT_EQ(line["accession_number"], "ACC-2");
    }
    EXPECT_EQ(warnings, 1);
}

TEST(PutStudyFHIR, AccessionNumberIsOnePathSegment) {
    const http::HTTPClient httpClient;
    testing::FakeFHIR fhir;
    testing::LogCapture logs;
    ExamOrder order = minimalOrder();
    // An unescaped slash would split the id into two path segments, and a question mark would
    // start a query. Each of the four special characters must therefore be percent-encoded: / as
    // %2F, space as %20, ? as %3F and & as %26.
    order.accessionNumber = "A/1 ?&";
    ASSERT_TRUE(putStudyFHIR(Context(), order, FHIRClient(httpClient, fhir.baseURL(), logs.logger())));
    ASSERT_EQ(fhir.requests().size(), 1u);
    EXPECT_EQ(fhir.requests()[0].target, "/fhir/ServiceRequest/A%2F1%20%3F%26");
    // The server decodes the segment again, so the resource is found under the original accession
    // number.
    EXPECT_TRUE(fhir.get("ServiceRequest", "A/1 ?&"));
}

TEST(PutStudyFHIR, RefusalIsReturnedUnchanged) {
    const http::HTTPClient httpClient;
    testing::FakeFHIR fhir;
    testing::LogCapture logs;
    // The queued answer is served to the next request. A single recorded request afterwards shows
    // that a 400 is not retried.
    fhir.queue(400, R"({"resourceType":"OperationOutcome"})");
    const auto result = putStudyFHIR(Context(), fullOrder(), FHIRClient(httpClient, fhir.baseURL(), logs.logger()));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "PUT request failed with status: 400 Bad Request");
    EXPECT_EQ(fhir.requests().size(), 1u);
}

// The accession number forms the last part of the address, so without one the call has to fail
// before any request goes out.
TEST(PutStudyFHIR, NullAccessionNumberSendsNothing) {
    const http::HTTPClient httpClient;
    testing::FakeFHIR fhir;
    testing::LogCapture logs;
    ExamOrder order = minimalOrder();
    order.accessionNumber.reset();
    EXPECT_FALSE(putStudyFHIR(Context(), order, FHIRClient(httpClient, fhir.baseURL(), logs.logger())));
    EXPECT_TRUE(fhir.requests().empty());
}

TEST(UpdateServiceRequest, FetchedResourceGoesBackWithTheReplacement) {
    const http::HTTPClient httpClient;
    testing::FakeFHIR fhir;
    testing::LogCapture logs;
    // Seeds the server's store directly. This does not count as a request, so the two recorded
    // below are the GET and the PUT.
    fhir.put("ServiceRequest", "ACC-1", storedResource());

    auto fetched = FHIRClient(httpClient, fhir.baseURL(), {}).getServiceRequestWithBody(Context(), "ACC-1");
    // Two layers to check: the outer result says whether the call worked, the inner one whether a
    // resource was found. Only then is the double dereference below valid.
    ASSERT_TRUE(fetched && *fetched);
    json resource = **fetched;
    // The order must be laid over the fetched copy before the PUT, because the resource is sent
    // back whole. Sending a document built from the order alone would lose stored members such as
    // the note.
    ExamOrder order = fullOrder();
    order.orderControl = "RO";
    updateServiceRequestFields(resource, order, "P-1");
    ASSERT_TRUE(
        updateServiceRequest(Context(), "ACC-1", resource, FHIRClient(httpClient, fhir.baseURL(), logs.logger())));

    const auto requests = fhir.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].method, "PUT");
    EXPECT_EQ(requests[1].path, "/fhir/ServiceRequest/ACC-1");
    const auto written = fhir.get("ServiceRequest", "ACC-1");
    ASSERT_TRUE(written);
    // Read from the server's store, not from the local copy. The revoked status and the foreign
    // identifier came through the round trip, while the requester was replaced.
    EXPECT_EQ(written->at("status"), "revoked");
    EXPECT_EQ(written->at("identifier"), storedResource().at("identifier"));
    EXPECT_EQ(written->at("requester"), json({{"display", "dr. Sari"}}));
    // Modality and ward from the full order, in place of the three stored extensions.
    EXPECT_EQ(written->at("extension").size(), 2u);
}

}  // namespace
}  // namespace tavrin::dispatcher
