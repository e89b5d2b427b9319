/*
 * Checks how an exam location becomes a FHIR Location, without a database. buildLocationResource
 * turns the fields into JSON, and putLocationFHIR sends that document to the address made from the
 * location's id, logging what it is about to send. The tests start from one fully filled room,
 * change a field or two, and look at the built document, at what the fake server received or
 * stored, or at the captured log lines.
 */
#include "standard/dispatcher/location_sync.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "common/json/document.hpp"
#include "standard/log_lines.hpp"
#include "tests/support/fake_fhir.hpp"
#include "tests/support/log_capture.hpp"

namespace tavrin::dispatcher {
namespace {

using json = nlohmann::json;

// kCtRoomDocument spells this prefix out again, so the two have to change together.
const std::string kExt = "https://tavrinmiddle.example.org/fhir/StructureDefinition/";

ExamLocation ctRoom() {
    ExamLocation l;
    l.id = 3;
    l.idLocation = "CT-ROOM-1";
    l.locationName = "CT Room 1";
    l.modalityCode = "CT";
    l.destinationAET = "CT01";
    l.active = false;  // published as active all the same
    return l;
}

// Compared with the request body as a string, so member order and spacing count: the members stand
// in alphabetical order without blanks, the way nlohmann::json dumps an object. The room's numeric
// id 3 does not appear in it.
constexpr std::string_view kCtRoomDocument =
    R"({"extension":[{"url":"https://tavrinmiddle.example.org/fhir/StructureDefinition/location-modality",)"
    R"("valueCodeableConcept":{"coding":[{"code":"CT","system":"http://dicom.nema.org/resources/ontology/DCM"}]}},)"
    R"({"url":"https://tavrinmiddle.example.org/fhir/StructureDefinition/ae-title","valueString":"CT01"}],)"
    R"("id":"CT-ROOM-1","name":"CT Room 1","resourceType":"Location","status":"active",)"
    R"("type":[{"coding":[{"code":"ward","display":"Ward",)"
    R"("system":"http://terminology.hl7.org/CodeSystem/location-physical-type"}]}]})";

TEST(PutLocationFHIR, WritesTheLocationUnderItsID) {
    const http::HTTPClient httpClient;
    testing::FakeFHIR fhir;
    testing::LogCapture logs;
    ASSERT_TRUE(putLocationFHIR(Context(), ctRoom(), FHIRClient(httpClient, fhir.baseURL(), logs.logger())));

    const auto requests = fhir.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "PUT");
    EXPECT_EQ(requests[0].path, "/fhir/Location/CT-ROOM-1");
    EXPECT_EQ(requests[0].body, kCtRoomDocument);

    const auto lines = logs.lines();
    // The first two lines are checked by position; the client may log more after them.
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0]["msg"], tavrin::logline::kLocationSyncStarting);
    EXPECT_EQ(lines[0]["id_location"], "CT-ROOM-1");
    EXPECT_EQ(lines[0]["location_name"], "CT Room 1");
    EXPECT_EQ(lines[0]["modality_code"], "CT");
    EXPECT_EQ(lines[0]["destination_aet"], "CT01");
    EXPECT_EQ(lines[1]["msg"], tavrin::logline::kLocationPutPrepared);
    // The base URL already ends in a slash, so the relative path is appended as it is.
    EXPECT_EQ(lines[1]["url"], fhir.baseURL() + "Location/CT-ROOM-1");
    // Parsing both sides makes the order of members irrelevant here, unlike in the body comparison
    // above.
    EXPECT_EQ(json::parse(lines[1]["payload"].dump()), json::parse(kCtRoomDocument));
}

TEST(PutLocationFHIR, NullAETitleIsLeftOutAndLoggedAsNull) {
    const http::HTTPClient httpClient;
    testing::FakeFHIR fhir;
    testing::LogCapture logs;
    ExamLocation room = ctRoom();
    room.destinationAET.reset();
    ASSERT_TRUE(putLocationFHIR(Context(), room, FHIRClient(httpClient, fhir.baseURL(), logs.logger())));

    const auto written = fhir.get("Location", "CT-ROOM-1");
    ASSERT_TRUE(written);
    // With the AE title gone the modality is the one extension left, at index 0.
    ASSERT_EQ(written->at("extension").size(), 1u);
    EXPECT_EQ(written->at("extension")[0]["url"], kExt + "location-modality");
    EXPECT_TRUE(logs.lines().at(0)["destination_aet"].is_null());
}

TEST(LocationDocument, EachNullOrBlankLeavesOnlyItsOwnExtensionOut) {
    struct Case {
        std::optional<std::string> modality, aet;
        std::vector<std::string> urls;  // empty: no "extension" member at all
    };
    // Blank counts as missing: a space or a tab has the same effect as a null. The two extensions
    // are judged apart, so a modality of " " with the title "CT01" leaves just the ae-title entry.
    const std::vector<Case> cases = {
        {std::nullopt, "CT01", {kExt + "ae-title"}},
        {"CT", std::nullopt, {kExt + "location-modality"}},
        {std::nullopt, std::nullopt, {}},
        {"", "", {}},
        {" ", "CT01", {kExt + "ae-title"}},
        {"CT", "\t ", {kExt + "location-modality"}},
    };
    for (const auto& c : cases) {
        ExamLocation room = ctRoom();
        room.modalityCode = c.modality;
        room.destinationAET = c.aet;
        const json doc = buildLocationResource(room);
        // With nothing to list, the member has to be absent rather than an empty array, which
        // FHIR's JSON format does not allow.
        if (c.urls.empty()) {
            EXPECT_FALSE(doc.contains("extension")) << doc.dump();
            continue;
        }
        // Stops the test on a wrong size, so that the loop below does not index past the end.
        ASSERT_EQ(doc.at("extension").size(), c.urls.size()) << doc.dump();
        for (std::size_t i = 0; i < c.urls.size(); ++i) EXPECT_EQ(doc["extension"][i]["url"], c.urls[i]);
    }
}

// A name of blanks is treated as no name, while a code with blanks around it is kept and trimmed:
// " CT " becomes "CT".
TEST(LocationDocument, BlankNameIsLeftOutAndTheModalityCodeTrimmed) {
    ExamLocation room = ctRoom();
    room.locationName = " ";
    room.modalityCode = " CT ";
    const json doc = buildLocationResource(room);
    EXPECT_FALSE(doc.contains("name")) << doc.dump();
    EXPECT_EQ(doc.at("extension").at(0).at("valueCodeableConcept").at("coding").at(0).at("code"), "CT");
}

TEST(PutLocationFHIR, RefusalIsReturned) {
    const http::HTTPClient httpClient;
    testing::FakeFHIR fhir;
    testing::LogCapture logs;
    fhir.queue(400, R"({"resourceType":"OperationOutcome"})");
    const auto result = putLocationFHIR(Context(), ctRoom(), FHIRClient(httpClient, fhir.baseURL(), logs.logger()));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "PUT request failed with status: 400 Bad Request");
    // One request means that a 400 is not tried again.
    EXPECT_EQ(fhir.requests().size(), 1u);
    // A scripted answer stands in for the store's own handling, so the refused document was not
    // kept.
    EXPECT_FALSE(fhir.get("Location", "CT-ROOM-1"));
}

}  // namespace
}  // namespace tavrin::dispatcher
