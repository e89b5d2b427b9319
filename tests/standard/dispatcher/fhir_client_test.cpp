#include "standard/dispatcher/fhir_client.hpp"

#include <mutex>
#include <variant>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "standard/log_lines.hpp"
#include "tests/support/fake_fhir.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/process.hpp"
#include "tests/support/raw_peer.hpp"

namespace tavrin::dispatcher {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::FakeFHIR;
using testing::LogCapture;

// Waits are recorded instead of slept; attempts time out after 200 ms.
struct RecordedTiming {
    std::vector<std::chrono::milliseconds> waits;
    WriteTiming timing() {
        return WriteTiming{200ms, [this](const Context&, std::chrono::nanoseconds d) {
                               waits.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(d));
                               return true;
                           }};
    }
};

std::vector<std::string> messagesOf(const LogCapture& log) { return log.messages(); }

long count(const std::vector<std::string>& all, const std::string& msg) {
    return std::count(all.begin(), all.end(), msg);
}

TEST(PostToAPI, RetryPolicy) {
    const http::HTTPClient httpClient;
    constexpr unsigned kHang = 0;  // an answer held back past the attempt deadline
    struct Case {
        const char* name;
        std::vector<unsigned> answers;
        std::size_t attempts;
        std::vector<std::chrono::milliseconds> waits;
        std::string error;  // empty: success; a trailing "*" matches any rest
    };
    const Case cases[] = {
        {"created at once", {201}, 1, {}, ""},
        {"client error is final", {400}, 1, {}, "PUT request failed with status: 400 Bad Request"},
        {"not found is final", {404}, 1, {}, "PUT request failed with status: 404 Not Found"},
        {"server errors three times",
         {503, 500, 503},
         3,
         {1s, 2s, 3s},
         "API request failed after retries: PUT request failed with status: 503 Service Unavailable"},
        {"server error then success", {503, 200}, 2, {1s}, ""},
        {"time-outs three times",
         {kHang, kHang, kHang},
         3,
         {1s, 2s, 3s},
         "API request failed after retries: timeout: *"},
        {"time-out then success", {kHang, 201}, 2, {1s}, ""},
        {"time-out, then a server error last",
         {kHang, kHang, 502},
         3,
         {1s, 2s, 3s},
         "API request failed after retries: PUT request failed with status: 502 Bad Gateway"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeFHIR fhir;
        for (unsigned status : c.answers) {
            if (status == kHang) {
                fhir.queue(200, "", 1000ms);
            } else {
                fhir.queue(status, status == 201 ? R"({"resourceType":"Patient"})" : "");
            }
        }
        LogCapture log;
        RecordedTiming timing;
        const auto result = APIWriter(httpClient, log.logger(), timing.timing())
                                .sendDocument({}, "PUT", fhir.baseURL() + "Patient/1", json{{"id", "1"}});
        EXPECT_EQ(fhir.requests().size(), c.attempts);
        EXPECT_EQ(timing.waits, c.waits);
        if (c.error.empty()) {
            EXPECT_TRUE(result) << result.error().message();
        } else {
            ASSERT_FALSE(result);
            if (c.error.back() == '*') {
                EXPECT_THAT(result.error().message(), ::testing::StartsWith(c.error.substr(0, c.error.size() - 1)));
            } else {
                EXPECT_EQ(result.error().message(), c.error);
            }
        }
        const auto messages = messagesOf(log);
        EXPECT_EQ(count(messages, tavrin::logline::kAPIRequestAttemptsExhausted), c.waits.size() == 3 ? 1 : 0);
    }
}

TEST(PostToAPI, LogsEachAttemptWithItsAttributes) {
    const http::HTTPClient httpClient;
    FakeFHIR fhir;
    fhir.queue(503, "busy");
    fhir.queue(201, std::string(600, 'r'));
    LogCapture log;
    RecordedTiming timing;
    const json document = {{"resourceType", "Location"}, {"id", "R1"}};
    ASSERT_TRUE(APIWriter(httpClient, log.logger(), timing.timing())
                    .sendDocument({}, "PUT", fhir.baseURL() + "Location/R1", document));

    const auto sent = fhir.requests();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].method, "PUT");
    EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
    EXPECT_EQ(sent[0].header("Accept").value_or("*/*"), "*/*");  // nothing of the dispatcher's own
    EXPECT_EQ(sent[1].body, R"({"id":"R1","resourceType":"Location"})");

    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0]["msg"], tavrin::logline::kAPIRequestStarting);
    EXPECT_EQ(lines[0]["payload_size"], 37);
    EXPECT_EQ(lines[1]["msg"], tavrin::logline::kAPIRequestFailed);
    EXPECT_EQ(testing::keysOf(lines[1]),
              (std::vector<std::string>{"time", "level", "msg", "method", "url", "status", "attempt", "duration_ms",
                                        "payload_size", "payload_snippet", "response_snippet"}));
    EXPECT_EQ(lines[1]["status"], "503 Service Unavailable");
    EXPECT_EQ(lines[1]["response_snippet"], "busy");
    EXPECT_EQ(lines[2]["msg"], tavrin::logline::kAPIRequestSucceeded);
    EXPECT_EQ(lines[2]["status"], "201 Created");
    EXPECT_EQ(lines[2]["attempt"], 2);
    EXPECT_EQ(lines[3]["msg"], tavrin::logline::kAPIResponseBody);
    EXPECT_EQ(lines[3]["body"], std::string(512, 'r') + "...(truncated)");
}

TEST(PostToAPI, RefusedConnectionsAreRetriedAndNotTimeOuts) {
    const http::HTTPClient httpClient;
    LogCapture log;
    RecordedTiming timing;
    const std::string url = "http://127.0.0.1:" + std::to_string(testing::freePort()) + "/pacs";
    const auto result =
        APIWriter(httpClient, log.logger(), timing.timing()).sendDocument({}, "POST", url, json::object());
    ASSERT_FALSE(result);
    EXPECT_THAT(result.error().message(),
                ::testing::StartsWith("API request failed after retries: Post \"" + url + "\": "));
    EXPECT_FALSE(is(result.error(), kTimeoutTag));
    EXPECT_EQ(timing.waits, (std::vector<std::chrono::milliseconds>{1s, 2s, 3s}));
    EXPECT_EQ(count(messagesOf(log), tavrin::logline::kAPIRequestRetrying), 3);

    const auto unusable = APIWriter(httpClient, log.logger(), timing.timing())
                              .sendDocument({}, "PUT", "http://bad host/x", json::object());
    ASSERT_FALSE(unusable);
    EXPECT_THAT(unusable.error().message(), ::testing::StartsWith("failed to create request: "));
}

TEST(FHIRReaders, ServiceRequestExistence) {
    const http::HTTPClient httpClient;
    struct Case {
        unsigned status;
        std::string body;
        std::optional<bool> exists;  // nullopt: an error
        std::string error;
    };
    const Case cases[] = {
        {200, R"({"resourceType":"ServiceRequest"})", true, ""},
        {404, "", false, ""},
        {410, "gone", std::nullopt, "unexpected status code: 410"},
        {500, "", std::nullopt, "unexpected status code: 500"},
    };
    for (const Case& c : cases) {
        FakeFHIR fhir;
        fhir.queue(c.status, c.body);
        LogCapture log;
        const auto result = FHIRClient(httpClient, fhir.baseURL(), log.logger()).serviceRequestExists({}, "ACC-1");
        if (c.exists) {
            ASSERT_TRUE(result) << c.status;
            EXPECT_EQ(*result, *c.exists);
        } else {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().message(), c.error);
        }
    }
}

TEST(FHIRReaders, ServiceRequestBody) {
    const http::HTTPClient httpClient;
    struct Case {
        unsigned status;
        std::string body;
        std::optional<std::string> document;  // written back; "-" means none
        std::string error;
    };
    const Case cases[] = {
        {200, R"({"b":1.0,"a":12345678901234567890,"c":0.1,"status":"revoked"})",
         R"({"a":12345678901234567890,"b":1,"c":0.1,"status":"revoked"})", ""},
        {200, "null", "-", ""},
        {404, "", "-", ""},
        {200, "[]", std::nullopt, "failed to decode response body: *"},
        {200, "not json", std::nullopt, "failed to decode response body: *"},
        {410, "", std::nullopt, "unexpected status code: 410"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        FakeFHIR fhir;
        fhir.queue(c.status, c.body);
        const auto result = FHIRClient(httpClient, fhir.baseURL(), {}).getServiceRequestWithBody({}, "ACC-1");
        if (c.document) {
            ASSERT_TRUE(result);
            if (*c.document == "-") {
                EXPECT_FALSE(result->has_value());
            } else {
                ASSERT_TRUE(result->has_value());
                EXPECT_EQ((*result)->dump(), *c.document);
            }
        } else {
            ASSERT_FALSE(result);
            if (c.error.back() == '*') {
                EXPECT_THAT(result.error().message(), ::testing::StartsWith(c.error.substr(0, c.error.size() - 1)));
            } else {
                EXPECT_EQ(result.error().message(), c.error);
            }
        }
    }
}

// A Patient entry of a search answer: id `id`, identifier values `values`.
std::string patientEntry(const std::string& id, const std::vector<std::string>& values) {
    json identifiers = json::array();
    for (const auto& value : values) identifiers.push_back({{"system", "urn:other"}, {"value", value}});
    return json{{"resource", {{"resourceType", "Patient"}, {"id", id}, {"identifier", identifiers}}}}.dump();
}

// Only a Patient that carries the number byte for byte is the patient: a
// server whose search ignores letter case or the identifier system answers
// others too, and acting on one of them would overwrite another person.
TEST(FHIRReaders, PatientSearchTakesTheFirstPatientCarryingTheExactNumber) {
    const http::HTTPClient httpClient;
    struct Case {
        const char* name;
        unsigned status;
        std::string body;
        std::optional<std::string> id;  // nullopt: an error
    };
    const std::string other = patientEntry("other", {"mrn-1"});
    const std::string exact = patientEntry("exact", {"X-9", "MRN-1"});
    const Case cases[] = {
        {"no entry", 200, R"({"resourceType":"Bundle","total":0})", ""},
        {"empty entry", 200, R"({"resourceType":"Bundle","entry":[]})", ""},
        {"only another letter case", 200, R"({"entry":[)" + other + "]}", ""},
        {"exact one after another case", 200, R"({"entry":[)" + other + "," + exact + "]}", "exact"},
        {"first of two exact ones", 200, R"({"entry":[)" + exact + "," + patientEntry("second", {"MRN-1"}) + "]}",
         "exact"},
        {"number with more around it", 200, R"({"entry":[)" + patientEntry("p", {" MRN-1", "MRN-10"}) + "]}", ""},
        {"no identifier", 200, R"({"entry":[{"resource":{"resourceType":"Patient","id":"first"}}]})", ""},
        {"not a Patient", 200,
         R"({"entry":[{"resource":{"resourceType":"Person","id":"x","identifier":[{"value":"MRN-1"}]}}]})", ""},
        {"without id", 200,
         R"({"entry":[{"resource":{"resourceType":"Patient","identifier":[{"value":"MRN-1"}]}},)" + exact + "]}",
         "exact"},
        {"id not text", 200,
         R"({"entry":[{"resource":{"resourceType":"Patient","id":7,"identifier":[{"value":"MRN-1"}]}}]})", ""},
        {"value not text", 200,
         R"({"entry":[{"resource":{"resourceType":"Patient","id":"p","identifier":[{"value":1}]}}]})", ""},
        {"entry of another type", 200, R"({"entry":{"resource":{"id":"x"}}})", ""},
        {"not a bundle", 200, "[]", std::nullopt},
        {"server error", 500, "", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeFHIR fhir;
        fhir.queue(c.status, c.body);
        LogCapture log;
        const auto result = FHIRClient(httpClient, fhir.baseURL(), log.logger()).getPatientByIdentifier({}, "MRN-1");
        if (c.id) {
            ASSERT_TRUE(result) << result.error().message();
            EXPECT_EQ(*result, *c.id);
        } else {
            EXPECT_FALSE(result);
        }
    }
}

TEST(FHIRReaders, PatientSearchNamesTheEntriesItIgnored) {
    const http::HTTPClient httpClient;
    FakeFHIR fhir;
    fhir.queue(200, R"({"entry":[)" + patientEntry("rm-7a", {"rm-7a"}) + "]}");
    LogCapture log;
    const auto found = FHIRClient(httpClient, fhir.baseURL(), log.logger()).getPatientByIdentifier({}, "RM-7A");
    ASSERT_TRUE(found);
    EXPECT_EQ(*found, "");
    EXPECT_THAT(messagesOf(log), ::testing::ElementsAre(tavrin::logline::kPatientSearchResponse,
                                                        tavrin::logline::kPatientSearchEntriesIgnored,
                                                        tavrin::logline::kPatientNotFound));
    EXPECT_EQ(log.lines().at(1)["ignored_fhir_ids"], json::array({"rm-7a"}));
}

TEST(FHIRReaders, IDsAreEscapedAsOneSegmentOrOneValue) {
    const http::HTTPClient httpClient;
    FakeFHIR fhir;
    LogCapture log;
    const std::string awkward = "A/1 ?&=#%";
    ASSERT_TRUE(FHIRClient(httpClient, fhir.baseURL(), log.logger()).serviceRequestExists({}, awkward));
    ASSERT_TRUE(FHIRClient(httpClient, fhir.baseURL(), log.logger()).getPatientByIdentifier({}, awkward));
    const auto sent = fhir.requests();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].target, "/fhir/ServiceRequest/A%2F1%20%3F%26%3D%23%25");
    EXPECT_EQ(sent[1].target, "/fhir/Patient?identifier=A%2F1%20%3F%26%3D%23%25");
}

TEST(FHIRClient, IDsThatWouldNameAnotherResourceAreNotSent) {
    const http::HTTPClient httpClient;
    FakeFHIR fhir;
    for (const std::string id : {"", ".", ".."}) {
        SCOPED_TRACE("\"" + id + "\"");
        LogCapture log;
        const std::string refusal = "ServiceRequest address: unusable path segment \"" + id + "\"";
        const auto exists = FHIRClient(httpClient, fhir.baseURL(), log.logger()).serviceRequestExists({}, id);
        ASSERT_FALSE(exists);
        EXPECT_EQ(exists.error().message(), "failed to create GET request: " + refusal);
        const auto body = FHIRClient(httpClient, fhir.baseURL(), {}).getServiceRequestWithBody({}, id);
        ASSERT_FALSE(body);
        EXPECT_EQ(body.error().message(), "failed to create GET request: " + refusal);
        const auto written =
            APIWriter(httpClient, log.logger())
                .sendToResource({}, "PUT", fhirResourceURL(fhir.baseURL(), "ServiceRequest", id), json::object());
        ASSERT_FALSE(written);
        EXPECT_EQ(written.error().message(), "failed to create request: " + refusal);
        EXPECT_EQ(log.messages(), (std::vector<std::string>{tavrin::logline::kServiceRequestGetNotBuilt,
                                                            tavrin::logline::kAPIRequestNotBuilt}));
    }
    EXPECT_TRUE(fhir.requests().empty());
    // Dots inside an id are ordinary characters.
    EXPECT_EQ(fhirResourceURL("http://f/", "Location", "..."), "http://f/Location/...");
    EXPECT_EQ(fhirResourceURL("http://f/", "Location", "CT.1"), "http://f/Location/CT.1");
}

TEST(FHIRReaders, UnreachableServerIsAnErrorWithoutRetry) {
    const http::HTTPClient httpClient;
    LogCapture log;
    const std::string base = "http://127.0.0.1:" + std::to_string(testing::freePort()) + "/fhir/";
    const auto exists = FHIRClient(httpClient, base, log.logger()).serviceRequestExists({}, "ACC-1");
    ASSERT_FALSE(exists);
    EXPECT_THAT(exists.error().message(),
                ::testing::StartsWith("GET request failed: Get \"" + base + "ServiceRequest/ACC-1\": "));
    const auto patient = FHIRClient(httpClient, base, log.logger()).getPatientByIdentifier({}, "P1");
    ASSERT_FALSE(patient);
    EXPECT_THAT(patient.error().message(), ::testing::StartsWith("GET request failed: "));
    EXPECT_EQ(log.messages(), (std::vector<std::string>{tavrin::logline::kServiceRequestGetNotSent,
                                                        tavrin::logline::kPatientSearchNotSent}));
}

// The head arrived and promised more body than came: the status decides, and
// the bytes that did arrive are what was read.
TEST(FHIRClient, AnAnswerWhoseBodyBreaksOffCountsByItsStatus) {
    const http::HTTPClient httpClient;
    const std::string brokenOff = "Content-Type: application/json\r\nContent-Length: 100\r\n\r\n{\"resourceType\"";
    {
        testing::RawPeer fhir("HTTP/1.1 201 Created\r\n" + brokenOff);
        LogCapture log;
        RecordedTiming timing;
        ASSERT_TRUE(APIWriter(httpClient, log.logger(), timing.timing())
                        .sendDocument({}, "PUT", fhir.baseURL() + "Patient/P1", json::object()));
        EXPECT_EQ(fhir.requests(), 1);
        EXPECT_TRUE(timing.waits.empty());
        EXPECT_EQ(count(messagesOf(log), tavrin::logline::kAPIRequestSucceeded), 1);
        for (const auto& line : log.lines()) {
            if (line.value("msg", "") == tavrin::logline::kAPIRequestSucceeded) {
                EXPECT_EQ(line["status"], "201 Created");
            }
        }
    }
    {
        testing::RawPeer fhir("HTTP/1.1 200 OK\r\n" + brokenOff);
        LogCapture log;
        const auto exists = FHIRClient(httpClient, fhir.baseURL(), log.logger()).serviceRequestExists({}, "ACC-1");
        ASSERT_TRUE(exists) << exists.error().message();
        EXPECT_TRUE(*exists);
    }
    {
        testing::RawPeer fhir("HTTP/1.1 503 Service Unavailable\r\n" + brokenOff);
        LogCapture log;
        RecordedTiming timing;
        const auto done = APIWriter(httpClient, log.logger(), timing.timing())
                              .sendDocument({}, "PUT", fhir.baseURL() + "Patient/P1", json::object());
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error().message(),
                  "API request failed after retries: PUT request failed with status: 503 Service Unavailable");
        EXPECT_EQ(fhir.requests(), 3);
    }
}

TEST(TruncateForLog, CutsByBytes) {
    EXPECT_EQ(truncateForLog(std::string(512, 'a'), 512), std::string(512, 'a'));
    EXPECT_EQ(truncateForLog(std::string(513, 'a'), 512), std::string(512, 'a') + "...(truncated)");
    EXPECT_EQ(truncateForLog("ééé", 3), "\xC3\xA9\xC3...(truncated)");
}

}  // namespace
}  // namespace tavrin::dispatcher
