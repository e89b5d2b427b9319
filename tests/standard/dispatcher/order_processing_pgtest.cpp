/*
 * Takes single exam orders from a Postgres table through OrderProcessor, with a fake FHIR server
 * and a fake PACS as its peers. The order of work is claim, read, checks, lookup of the
 * ServiceRequest, then for NW and RO the Patient on the FHIR server and after it the PACS record,
 * and last the ServiceRequest itself; CA goes straight from lookup to write. A failed claim or
 * read is returned as an error, whereas later failures return success and show in the row as
 * "1,2". Tests therefore compare protocol(), which reads "if_flag,result", together with the
 * peers' requests and the log lines.
 */
#include "standard/dispatcher/order_processing.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <future>
#include <latch>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "common/log/masking_sink.hpp"
#include "common/log_lines.hpp"
#include "common/text/secrets.hpp"
#include "standard/dispatcher/dispatcher_metrics.hpp"
#include "standard/log_lines.hpp"
#include "tests/standard/dispatcher/work_table_fixture.hpp"
#include "tests/support/fake_fhir.hpp"
#include "tests/support/fake_upstream.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/process.hpp"

namespace tavrin::dispatcher {
namespace {

using json = nlohmann::json;

// A search answer with no match, needed where a case scripts the Patient search in order to reach
// a later request.
constexpr std::string_view kEmptySearch = R"({"resourceType":"Bundle","type":"searchset","total":0})";

// What the FHIR server holds before a replacement or cancellation.
json storedServiceRequest(std::string_view status = "active") {
    // The values differ on purpose from those of insertOrder(): priority, subject and time tell an
    // overwritten member from a kept one, and the note is something an order does not carry.
    return {{"resourceType", "ServiceRequest"},
            {"id", "ACC-1"},
            {"status", status},
            {"intent", "order"},
            {"priority", "stat"},
            {"subject", {{"reference", "Patient/old"}}},
            {"occurrenceDateTime", "2020-01-01T00:00:00Z"},
            {"note", json::array({{{"text", "kept as stored"}}})}};
}

struct OrderProcessing : testing::WorkTableTest {
    // Inserts a waiting order of patient P-1; `accession` and `orderTime` are
    // SQL literals.
    std::string insertOrder(const std::string& control, const std::string& accession = "'ACC-1'",
                            const std::string& orderTime = "'2024-03-09 10:00:00'") {
        // The control code is quoted here, but accession and time are inserted as they come, so a
        // caller passes NULL bare and brings the quotes for a string. if_flag and result are left
        // to the column defaults, which make the row a waiting one.
        return sql(
            "INSERT INTO middleware.examorder (patient_id, patient_name, patient_sex, patient_birthday, "
            "order_control, accession_number, study_name, order_datetime, modality, ward) VALUES ('P-1', 'Budi', 'M', "
            "'1980-03-01', '" +
            control + "', " + accession + ", 'Thorax', " + orderTime + ", 'CT', 'ICU') RETURNING id");
    }

    const http::HTTPClient httpClient;

    // Processes order `id` as the dispatcher does, with `work` as the context
    // of the work.
    Result<void> process(const std::string& id, testing::FakeFHIR& fhir, testing::FakeUpstream& pacs,
                         const std::string& timeZone = "", const log::Logger* logger = nullptr,
                         const Context& work = Context()) {
        // Without a logger of its own a call writes to the fixture's capture, which linesWith()
        // searches. A test that passes another logger has to look in that logger's output instead.
        const log::Logger& used = logger ? *logger : logs.logger();
        // Work tables, clients and processor are built anew for each call, so two threads can call
        // process() at the same time without sharing them.
        WorkTables workTables = tables(used, work);
        const FHIRClient fhirClient(httpClient, fhir.baseURL(), used);
        const PACSClient pacsClient(httpClient, pacs.baseURL() + "pacs/patients", used);
        return OrderProcessor(fhirClient, pacsClient, timeZone, used).processExamOrderByID(work, workTables, id);
    }

    // One order delivered and one failed (unknown order control), each with
    // its outcome as ever, whatever the row journal does.
    void deliverOneAndFailOne() {
        testing::FakeFHIR fhir;
        testing::FakeUpstream pacs;
        pacs.answer(200, "{}");
        const std::string delivered = insertOrder("NW");
        // "CM" is no known order control, so this order is claimed and read and then fails without
        // a request. Together the two orders make four journal entries: two claims and two
        // outcomes.
        const std::string failed = insertOrder("CM");
        EXPECT_TRUE(process(delivered, fhir, pacs));
        EXPECT_TRUE(process(failed, fhir, pacs));
        EXPECT_EQ(protocol("examorder", delivered), "1,1");
        EXPECT_EQ(protocol("examorder", failed), "1,2");
        EXPECT_TRUE(fhir.get("ServiceRequest", "ACC-1"));  // the claimed row was read and delivered
    }

    // Gives the requests in the order received, as method and path. The Patient search appears as
    // the bare collection path.
    static std::vector<std::string> calls(const testing::FakeFHIR& fhir) {
        std::vector<std::string> out;
        for (const auto& r : fhir.requests()) out.push_back(r.method + " " + r.path);
        return out;
    }
};

// These four are spelled for accession number ACC-1 and patient P-1, the values insertOrder() uses
// by default.
const std::string kGetSR = "GET /fhir/ServiceRequest/ACC-1";
const std::string kPutSR = "PUT /fhir/ServiceRequest/ACC-1";
const std::string kSearch = "GET /fhir/Patient";
const std::string kPutPatient = "PUT /fhir/Patient/P-1";

// Each case gets new fake peers and its own row, while the log capture is shared by the whole
// table. That is why the loop looks at the lines from its own start on, and why the checks after
// the loop can count lines over all cases.
TEST_F(OrderProcessing, EveryPathEndsInItsOutcome) {
    struct Case {
        const char* name;
        std::string control;
        // False inserts an SQL NULL as the accession number.
        bool withAccession;
        bool stored;                                                // a ServiceRequest ACC-1 exists
        // Answers are used up one for each request, so failing a late request means scripting the
        // ones before it. For "NW write refused" they are 404 to the lookup, an empty search, 201
        // to the Patient and 400 to the ServiceRequest.
        std::vector<std::pair<unsigned, std::string>> fhirAnswers;  // scripted, in order, before the store's
        unsigned pacsStatus;
        const char* outcome;
        std::optional<std::string> line;  // the path's own line, once, with "id"
        // The exact sequence, which pins where a path stops as well as what it sends.
        std::vector<std::string> fhirCalls;
        std::size_t pacsCalls;
    };
    // Scripted as the answer to the lookup where a later write is to be refused, because the queue
    // is served before the store.
    const std::string sr = storedServiceRequest().dump();
    // Control codes are matched exactly: "nw" and "NW " are unknown and fail before any request.
    // NW needs the ServiceRequest to be absent, RO and CA need it to exist. A lookup that answers
    // 200 with "[]" counts as a failed read, not as a missing resource. When the FHIR server
    // refuses the Patient, the PACS is not asked; when the PACS refuses, the Patient has already
    // been written and the ServiceRequest is not.
    const std::vector<Case> cases = {
        {"NW delivered",
         "NW",
         true,
         false,
         {},
         200,
         "1,1",
         tavrin::logline::kServiceRequestCreationStarting,
         {kGetSR, kSearch, kPutPatient, kPutSR},
         1},
        {"RO delivered", "RO", true, true, {}, 200, "1,1", std::nullopt, {kGetSR, kSearch, kPutPatient, kPutSR}, 1},
        {"CA delivered", "CA", true, true, {}, 200, "1,1", std::nullopt, {kGetSR, kPutSR}, 0},
        {"lower case", "nw", true, false, {}, 200, "1,2", tavrin::logline::kOrderControlUnknown, {}, 0},
        {"trailing space", "NW ", true, false, {}, 200, "1,2", tavrin::logline::kOrderControlUnknown, {}, 0},
        {"CM", "CM", true, true, {}, 200, "1,2", tavrin::logline::kOrderControlUnknown, {}, 0},
        {"NW no accession", "NW", false, false, {}, 200, "1,2", tavrin::logline::kOrderWithoutAccession, {}, 0},
        {"RO no accession", "RO", false, true, {}, 200, "1,2", tavrin::logline::kOrderWithoutAccession, {}, 0},
        {"CA no accession", "CA", false, true, {}, 200, "1,2", tavrin::logline::kOrderWithoutAccession, {}, 0},
        {"NW read fails",
         "NW",
         true,
         false,
         {{401, ""}},
         200,
         "1,2",
         tavrin::logline::kServiceRequestLookupFailed,
         {kGetSR},
         0},
        {"RO read fails",
         "RO",
         true,
         true,
         {{401, ""}},
         200,
         "1,2",
         tavrin::logline::kServiceRequestLookupFailed,
         {kGetSR},
         0},
        {"CA read fails",
         "CA",
         true,
         true,
         {{200, "[]"}},
         200,
         "1,2",
         tavrin::logline::kServiceRequestLookupFailed,
         {kGetSR},
         0},
        {"NW exists", "NW", true, true, {}, 200, "1,2", tavrin::logline::kNewOrderServiceRequestExists, {kGetSR}, 0},
        {"RO missing",
         "RO",
         true,
         false,
         {},
         200,
         "1,2",
         tavrin::logline::kReplaceOrderWithoutServiceRequest,
         {kGetSR},
         0},
        {"CA missing",
         "CA",
         true,
         false,
         {},
         200,
         "1,2",
         tavrin::logline::kCancelOrderWithoutServiceRequest,
         {kGetSR},
         0},
        {"NW Patient refused",
         "NW",
         true,
         false,
         {{404, ""}, {200, std::string(kEmptySearch)}, {400, ""}},
         200,
         "1,2",
         tavrin::logline::kPatientSyncFailed,
         {kGetSR, kSearch, kPutPatient},
         0},
        {"NW PACS refused",
         "NW",
         true,
         false,
         {},
         400,
         "1,2",
         tavrin::logline::kPatientSyncFailed,
         {kGetSR, kSearch, kPutPatient},
         1},
        {"RO PACS refused",
         "RO",
         true,
         true,
         {},
         400,
         "1,2",
         tavrin::logline::kPatientSyncFailed,
         {kGetSR, kSearch, kPutPatient},
         1},
        {"NW write refused",
         "NW",
         true,
         false,
         {{404, ""}, {200, std::string(kEmptySearch)}, {201, "{}"}, {400, ""}},
         200,
         "1,2",
         tavrin::logline::kServiceRequestNotWritten,
         {kGetSR, kSearch, kPutPatient, kPutSR},
         1},
        {"RO write refused",
         "RO",
         true,
         true,
         {{200, sr}, {200, std::string(kEmptySearch)}, {201, "{}"}, {400, ""}},
         200,
         "1,2",
         tavrin::logline::kServiceRequestNotWritten,
         {kGetSR, kSearch, kPutPatient, kPutSR},
         1},
        {"CA write refused",
         "CA",
         true,
         true,
         {{200, sr}, {409, ""}},
         200,
         "1,2",
         tavrin::logline::kServiceRequestNotWritten,
         {kGetSR, kPutSR},
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::FakeFHIR fhir;
        testing::FakeUpstream pacs;
        pacs.answer(c.pacsStatus, "{}");
        // Goes straight into the store and is not recorded as a request, so the expected calls
        // list only what the processor sent.
        if (c.stored) fhir.put("ServiceRequest", "ACC-1", storedServiceRequest());
        for (const auto& [status, body] : c.fhirAnswers) fhir.queue(status, body);
        // Marks where this case's lines begin, since lines of earlier cases are in the same
        // capture.
        const std::size_t linesBefore = logs.lines().size();

        const std::string id = insertOrder(c.control, c.withAccession ? "'ACC-1'" : "NULL");
        auto processed = process(id, fhir, pacs);
        // Holds for the failing cases too: once the row has been read, a failure goes into the row
        // and the log, not into the returned value.
        EXPECT_TRUE(processed) << processed.error().message();
        EXPECT_EQ(protocol("examorder", id), c.outcome);
        EXPECT_EQ(calls(fhir), c.fhirCalls);
        EXPECT_EQ(pacs.requests().size(), c.pacsCalls);

        if (c.line) {
            std::vector<json> own;
            const auto all = logs.lines();
            for (std::size_t i = linesBefore; i < all.size(); ++i) {
                // value() with a default also copes with a line that has no "msg".
                if (all[i].value("msg", "") == *c.line) own.push_back(json::parse(all[i].dump()));
            }
            ASSERT_EQ(own.size(), 1u);
            EXPECT_EQ(own[0]["id"], id);
        }
    }

    // The attributes each kind of line carries.
    const auto unknown = linesWith(tavrin::logline::kOrderControlUnknown);
    // From the cases "nw", "NW " and "CM", in that order, so index 1 is the code with the trailing
    // space, logged with the space intact.
    ASSERT_EQ(unknown.size(), 3u);
    EXPECT_EQ(unknown[1]["order_control"], "NW ");
    const auto readFailed = linesWith(tavrin::logline::kServiceRequestLookupFailed);
    // One for each of NW, RO and CA; index 0 is NW's, which was answered with 401.
    ASSERT_EQ(readFailed.size(), 3u);
    EXPECT_EQ(readFailed[0]["accession_number"], "ACC-1");
    EXPECT_EQ(readFailed[0]["error"], "unexpected status code: 401");
    const auto patientFailed = linesWith(tavrin::logline::kPatientSyncFailed);
    // One refusal by the FHIR server and two by the PACS. The first is the FHIR server's, hence
    // the PUT error.
    ASSERT_EQ(patientFailed.size(), 3u);
    EXPECT_EQ(patientFailed[0]["patient_id"], "P-1");
    EXPECT_EQ(patientFailed[0]["error"], "PUT request failed with status: 400 Bad Request");
    const auto starting = linesWith(tavrin::logline::kServiceRequestCreationStarting);
    ASSERT_FALSE(starting.empty());
    EXPECT_EQ(starting[0]["accession_number"], "ACC-1");
    EXPECT_EQ(starting[0]["patient_fhir_id"], "");  // the search found no Patient
}

// An accession number that a path would read as no segment, this one or the
// one above would address another resource (".." is the server's base): the
// row fails without a single request.
TEST_F(OrderProcessing, AnAccessionNumberThatWouldNameAnotherResourceFailsTheRow) {
    // Dots are allowed characters in a FHIR id, so these values pass the id check and are caught
    // when the address of the lookup is built. The literals carry their SQL quotes.
    const std::pair<const char*, const char*> cases[] = {
        {"NW", "'..'"},
        {"RO", "'..'"},
        {"CA", "'..'"},
        {"NW", "'.'"},
    };
    for (const auto& [control, accession] : cases) {
        SCOPED_TRACE(std::string(control) + " " + accession);
        testing::FakeFHIR fhir;
        testing::FakeUpstream pacs;
        fhir.put("ServiceRequest", "ACC-1", storedServiceRequest());
        const std::size_t linesBefore = logs.lines().size();
        const std::string id = insertOrder(control, accession);
        EXPECT_TRUE(process(id, fhir, pacs));
        EXPECT_EQ(protocol("examorder", id), "1,2");
        EXPECT_TRUE(fhir.requests().empty());
        EXPECT_TRUE(pacs.requests().empty());
        const auto all = logs.lines();
        std::vector<std::string> failed;
        for (std::size_t i = linesBefore; i < all.size(); ++i) {
            // An address that cannot be built is reported with the same line as a lookup the
            // server refused; the error text tells them apart.
            if (all[i].value("msg", "") == tavrin::logline::kServiceRequestLookupFailed)
                failed.push_back(all[i]["error"]);
        }
        ASSERT_EQ(failed.size(), 1u);
        // Takes off the SQL quotes: "'..'" has length 4, so two characters from index 1 are kept,
        // giving "..".
        const std::string segment = std::string(accession).substr(1, std::strlen(accession) - 2);
        EXPECT_EQ(failed[0],
                  "failed to create GET request: ServiceRequest address: unusable path segment \"" + segment + "\"");
    }
}

// An id that a FHIR server cannot store ([A-Za-z0-9\-\.]{1,64}) fails the row
// before the first request: no Patient, PACS record or ServiceRequest is
// written for an order whose ServiceRequest could never be.
TEST_F(OrderProcessing, IDsAFHIRServerCannotHoldFailTheRowBeforeAnyRequest) {
    struct Case {
        const char* control;
        std::string accession, patient;
        std::string value;  // the one the error names
    };
    // 64 characters is the longest id allowed; with the "b" added below it is 65 and is refused.
    const std::string longest(64, 'a');
    // Either the accession number or the patient id can be the bad one, and the error has to name
    // that one. An underscore, a blank, a slash and a letter outside ASCII are all refused.
    const Case cases[] = {
        {"NW", "ACC_1", "P-1", "\"ACC_1\""}, {"NW", "ACC-1", "P 1", "\"P 1\""},
        {"NW", "", "P-1", "\"\""},           {"NW", longest + "b", "P-1", "\"" + longest + "b\""},
        {"RO", "ACC-1", "P/1", "\"P/1\""},   {"CA", "ACC 1", "P-1", "\"ACC 1\""},
        {"NW", "ACC-1", "Pé", "\"Pé\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.control) + " " + c.accession + " / " + c.patient);
        testing::FakeFHIR fhir;
        testing::FakeUpstream pacs;
        const std::size_t linesBefore = logs.lines().size();
        // Written out here because insertOrder() fixes the patient to P-1.
        const std::string id =
            sql("INSERT INTO middleware.examorder (patient_id, order_control, accession_number, "
                "modality) VALUES ('" +
                c.patient + "', '" + c.control + "', '" + c.accession + "', 'CT') RETURNING id");
        EXPECT_TRUE(process(id, fhir, pacs));
        EXPECT_EQ(protocol("examorder", id), "1,2");
        EXPECT_TRUE(fhir.requests().empty());
        EXPECT_TRUE(pacs.requests().empty());
        const auto all = logs.lines();
        std::vector<std::string> refused;
        for (std::size_t i = linesBefore; i < all.size(); ++i) {
            if (all[i].value("msg", "") == tavrin::logline::kFHIRIDRefused) refused.push_back(all[i]["error"]);
        }
        ASSERT_EQ(refused.size(), 1u);
        // Only the value and the rule are compared, not the words in front that say which id it
        // is.
        EXPECT_THAT(refused[0], ::testing::HasSubstr(c.value + " cannot be a FHIR resource id: an id is 1 to 64 "
                                                               "characters of A-Z, a-z, 0-9, \"-\" and \".\""));
    }
    // A cancellation writes no Patient: its patient id is not its business.
    testing::FakeFHIR fhir;
    testing::FakeUpstream pacs;
    fhir.put("ServiceRequest", "ACC-1", storedServiceRequest());
    const std::string id =
        sql("INSERT INTO middleware.examorder (patient_id, order_control, accession_number, "
            "modality) VALUES ('P 1', 'CA', 'ACC-1', 'CT') RETURNING id");
    EXPECT_TRUE(process(id, fhir, pacs));
    // The blank in "P 1" would have failed an NW or RO order.
    EXPECT_EQ(protocol("examorder", id), "1,1");
}

TEST_F(OrderProcessing, NewOrderWritesPatientPACSRecordAndServiceRequest) {
    testing::FakeFHIR fhir;
    testing::FakeUpstream pacs;
    const std::string id = insertOrder("NW");
    ASSERT_TRUE(process(id, fhir, pacs));

    const auto patient = fhir.get("Patient", "P-1");
    ASSERT_TRUE(patient);
    EXPECT_EQ((*patient)["birthDate"], "1980-03-01");
    const auto written = fhir.get("ServiceRequest", "ACC-1");
    ASSERT_TRUE(written);
    // The subject points at the Patient written just before under the order's own patient id.
    EXPECT_EQ((*written)["subject"]["reference"], "Patient/P-1");
    EXPECT_EQ((*written)["status"], "active");
    // No time zone is configured, so the stored time is taken as UTC unchanged.
    EXPECT_EQ((*written)["occurrenceDateTime"], "2024-03-09T10:00:00Z");
    ASSERT_EQ(pacs.requests().size(), 1u);
    EXPECT_EQ(pacs.requests()[0].path, "/pacs/patients");
}

// A time zone value says how far the stored local time is ahead of UTC, and that offset is
// subtracted. The adjustment is logged when the time is really moved, and a value that cannot be
// parsed gives a warning but does not fail the order.
TEST_F(OrderProcessing, TimeZoneMovesTheOrderTimeToUTC) {
    struct Case {
        std::string zone;
        std::string orderTime;                  // SQL literal
        std::optional<std::string> occurrence;  // as written to the ServiceRequest
        bool adjusted;
        bool warned;
    };
    // "+7" and "7" mean the same: 10:00 becomes 03:00, and 05:00 becomes 22:00 of the day before.
    // In "-5.30" the part after the dot is minutes, so 22:00 plus 5 hours 30 gives 03:30 of the
    // next day. An offset of "0" moves nothing and logs nothing.
    const std::vector<Case> cases = {
        {"+7", "'2024-03-09 10:00:00'", "2024-03-09T03:00:00Z", true, false},
        {"7", "'2024-03-09 05:00:00'", "2024-03-08T22:00:00Z", true, false},
        {"-5.30", "'2024-03-09 22:00:00'", "2024-03-10T03:30:00Z", true, false},
        {"0", "'2024-03-09 10:00:00'", "2024-03-09T10:00:00Z", false, false},
        {"", "'2024-03-09 10:00:00'", "2024-03-09T10:00:00Z", false, false},
        {"x", "'2024-03-09 10:00:00'", "2024-03-09T10:00:00Z", false, true},
        {"x", "NULL", std::nullopt, false, false},  // no time: nothing to correct, nothing parsed
        {"+7", "NULL", std::nullopt, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("zone \"" + c.zone + "\" time " + c.orderTime);
        testing::FakeFHIR fhir;
        testing::FakeUpstream pacs;
        testing::LogCapture caseLogs;
        const std::string id = insertOrder("NW", "'ACC-1'", c.orderTime);
        // Logs into a capture of its own, so the counts below need no starting mark.
        ASSERT_TRUE(process(id, fhir, pacs, c.zone, &caseLogs.logger()));
        EXPECT_EQ(protocol("examorder", id), "1,1");

        const auto written = fhir.get("ServiceRequest", "ACC-1");
        ASSERT_TRUE(written);
        if (c.occurrence) {
            // value() gives an empty string for a missing member, so the comparison fails instead
            // of throwing.
            EXPECT_EQ(written->value("occurrenceDateTime", ""), *c.occurrence);
        } else {
            EXPECT_FALSE(written->contains("occurrenceDateTime"));
        }

        std::vector<json> adjusted, warned;
        for (const auto& line : caseLogs.lines()) {
            if (line["msg"] == tavrin::logline::kOrderTimeShifted) adjusted.push_back(json::parse(line.dump()));
            if (line["msg"] == tavrin::logline::kTimeZoneUnusable) warned.push_back(json::parse(line.dump()));
        }
        EXPECT_EQ(adjusted.size(), c.adjusted ? 1u : 0u);
        EXPECT_EQ(warned.size(), c.warned ? 1u : 0u);
        // The second condition keeps out the "+7" case without a time, where the list is empty and
        // has no first element.
        if (c.zone == "+7" && c.adjusted) {
            EXPECT_EQ(adjusted[0]["original"], "2024-03-09T10:00:00Z");
            EXPECT_EQ(adjusted[0]["new"], "2024-03-09T03:00:00Z");
            EXPECT_EQ(adjusted[0]["zone"], "+7");
        }
        if (c.warned) {
            EXPECT_EQ(warned[0]["level"], "WARN");
            EXPECT_EQ(warned[0]["zone"], "x");
            EXPECT_EQ(warned[0]["error"], "invalid hour format: x");
        }
    }
}

TEST_F(OrderProcessing, ReplacementUpdatesTheOrderMembersAndKeepsTheRest) {
    struct Case {
        const char* name;
        // Empty means that no such Patient is stored, so the processor writes one under the
        // order's patient id.
        std::optional<std::string> mirthPatient;  // a Patient already carrying identifier P-1 under this id
        std::string subject;
    };
    const std::vector<Case> cases = {
        {"no Patient carried the identifier", std::nullopt, "Patient/P-1"},
        {"integration engine's Patient found", "mirth-9", "Patient/mirth-9"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::FakeFHIR fhir;
        testing::FakeUpstream pacs;
        // Stored as revoked to show that a replacement leaves the status alone and does not make
        // the order active again.
        fhir.put("ServiceRequest", "ACC-1", storedServiceRequest("revoked"));
        if (c.mirthPatient) {
            // Its id differs from the patient id, so the subject shows whether the Patient was
            // found by identifier or addressed by patient id.
            fhir.put("Patient", *c.mirthPatient,
                     {{"resourceType", "Patient"}, {"id", *c.mirthPatient}, {"identifier", {{{"value", "P-1"}}}}});
        }
        const std::string id = insertOrder("RO");
        ASSERT_TRUE(process(id, fhir, pacs, "+7"));
        EXPECT_EQ(protocol("examorder", id), "1,1");

        const auto written = fhir.get("ServiceRequest", "ACC-1");
        ASSERT_TRUE(written);
        EXPECT_EQ((*written)["status"], "revoked");
        EXPECT_EQ((*written)["subject"]["reference"], c.subject);
        EXPECT_EQ((*written)["occurrenceDateTime"], "2024-03-09T03:00:00Z");
        // Was "stat" in the stored resource: priority is among the members a replacement
        // overwrites.
        EXPECT_EQ((*written)["priority"], "routine");
        EXPECT_EQ((*written)["code"]["coding"][0]["display"], "Thorax");
        // The order has no value for the note, so it must come through unchanged.
        EXPECT_EQ((*written)["note"], storedServiceRequest()["note"]);
    }
}

// The row carries another time and patient than the stored resource, and a time zone is set. None
// of that may reach the server: the body sent is the stored resource with its status changed and
// nothing else.
TEST_F(OrderProcessing, CancellationRevokesTheStoredResourceOnly) {
    testing::FakeFHIR fhir;
    testing::FakeUpstream pacs;
    fhir.put("ServiceRequest", "ACC-1", storedServiceRequest());
    const std::string id = insertOrder("CA");
    ASSERT_TRUE(process(id, fhir, pacs, "+7"));
    EXPECT_EQ(protocol("examorder", id), "1,1");

    json expected = storedServiceRequest();
    expected["status"] = "revoked";
    const auto requests = fhir.requests();
    ASSERT_EQ(requests.size(), 2u);
    // Index 0 is the lookup and index 1 the write. Both sides are parsed, so member order does not
    // matter.
    EXPECT_EQ(json::parse(requests[1].body), expected);
}

TEST_F(OrderProcessing, UnreadableRowIsFailedAndItsErrorReturned) {
    // Lets the row below hold a NULL that the order's required field cannot take, which makes the
    // read fail after the claim.
    sql("ALTER TABLE middleware.examorder ALTER modality DROP NOT NULL");
    const std::string id =
        sql("INSERT INTO middleware.examorder (patient_id, order_control, accession_number, modality) "
            "VALUES ('P-1', 'NW', 'ACC-1', NULL) RETURNING id");
    testing::FakeFHIR fhir;
    testing::FakeUpstream pacs;
    auto processed = process(id, fhir, pacs);
    // The row is marked as failed and the error is returned as well, unlike for failures later on
    // the path.
    ASSERT_FALSE(processed);
    EXPECT_EQ(processed.error().message(),
              "fetchExamOrder failed: cannot read NULL from column modality into a required field");
    EXPECT_EQ(protocol("examorder", id), "1,2");
    EXPECT_TRUE(fhir.requests().empty());
    const auto lines = linesWith(tavrin::logline::kClaimedOrderNotFetched);
    ASSERT_EQ(lines.size(), 1u);
    // Logged at DEBUG level; the same text goes to the caller as the returned error.
    EXPECT_EQ(lines[0]["level"], "DEBUG");
    EXPECT_EQ(lines[0]["error"], processed.error().message());
}

TEST_F(OrderProcessing, FailedClaimLeavesTheRowWaitingAndIsReturned) {
    const std::string id = insertOrder("NW");
    pool = poolFor(db->plainURL());  // the schema is not on the search path
    testing::FakeFHIR fhir;
    testing::FakeUpstream pacs;
    auto processed = process(id, fhir, pacs);
    ASSERT_FALSE(processed);
    EXPECT_EQ(processed.error().message(), "ERROR: relation \"examorder\" does not exist (SQLSTATE 42P01)");
    // The claim did not go through, so the row is still waiting and can be taken later.
    EXPECT_EQ(protocol("examorder", id), "0,0");
    EXPECT_TRUE(fhir.requests().empty());
    const auto lines = linesWith(tavrin::logline::kOrderNotClaimed);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["id"], id);
}

TEST_F(OrderProcessing, RowTakenElsewhereIsLeftAlone) {
    const std::string id = insertOrder("NW");
    // if_flag 1 with result 0 is a row some other worker has claimed and not finished.
    sql("UPDATE middleware.examorder SET if_flag = 1 WHERE id = " + id);
    testing::FakeFHIR fhir;
    testing::FakeUpstream pacs;
    // Losing the row to another worker is not an error, so the call succeeds without doing
    // anything.
    EXPECT_TRUE(process(id, fhir, pacs));
    EXPECT_EQ(protocol("examorder", id), "1,0");
    EXPECT_TRUE(fhir.requests().empty());
    EXPECT_EQ(linesWith(tavrin::logline::kOrderTakenElsewhere).size(), 1u);
}

TEST_F(OrderProcessing, SameIDDeliveredTwiceAtOnceIsProcessedOnce) {
    pool = poolFor(db->url(), 4);
    testing::FakeFHIR fhir;
    testing::FakeUpstream pacs;
    const std::string id = insertOrder("NW");
    // Holds both threads until each has arrived, so that the two claims run as close together as
    // possible. Without it the first could be done before the second starts.
    std::latch start(2);
    auto deliver = [&] {
        start.arrive_and_wait();
        return process(id, fhir, pacs);
    };
    auto first = std::async(std::launch::async, deliver);
    auto second = std::async(std::launch::async, deliver);
    // Both calls succeed: the one that loses the claim just leaves the row alone.
    EXPECT_TRUE(first.get());
    EXPECT_TRUE(second.get());
    EXPECT_EQ(protocol("examorder", id), "1,1");
    const auto all = calls(fhir);
    // One write and one "taken elsewhere" line together show that a single call did the work and
    // the other gave way at the claim.
    EXPECT_EQ(std::count(all.begin(), all.end(), kPutSR), 1);
    EXPECT_EQ(linesWith(tavrin::logline::kOrderTakenElsewhere).size(), 1u);
}

// A log sink that fails the write of one line, standing in for a fault at
// that point of processing.
struct FaultySink final : log::Sink {
    // Part of the line whose write is to fail. It must be set before the first line is logged, as
    // an empty string is found in every line.
    std::string trigger;
    bool foreign = false;  // throw something that is not a std::exception
    std::mutex mu;
    // Holds the lines that were written. The line that triggers the fault is not among them, as
    // the throw comes first.
    std::string text;

    void write(std::string_view line) override {
        if (line.find(trigger) != std::string_view::npos) {
            // An int is not caught by a handler for std::exception, so this exercises the
            // processor's catch-all, which reports "unknown exception".
            if (foreign) throw 42;
            throw std::runtime_error("injected fault");
        }
        std::lock_guard lock(mu);
        text.append(line);
    }
};

// A fault must neither escape process() nor leave the row claimed without an outcome. Which line
// reports it shows where it was caught: within the handling of NW, RO or CA, or around the
// processing as a whole.
TEST_F(OrderProcessing, FaultsAreCaughtAndFailTheRowsTheyHold) {
    struct Case {
        const char* control;
        bool taken;  // another worker holds the row (if_flag 1, result 1)
        const char* trigger;
        bool foreign;
        const char* faultLine;
        const char* fault;  // the "panic" attribute
        const char* outcome;
    };
    // The triggers have to match the processor's messages word for word. RO and CA run against an
    // empty store and so reach their "does not exist" lines. The case with a row already taken
    // throws while the processor is reporting that it lost the claim, at a point where it holds
    // nothing to mark.
    const Case cases[] = {
        {"NW", false, "Starting PUT to FHIR ServiceRequest API", false, tavrin::logline::kNewOrderFaulted,
         "injected fault", "1,2"},
        {"RO", false, "ServiceRequest does not exist, skipping update", true, tavrin::logline::kReplaceOrderFaulted,
         "unknown exception", "1,2"},
        {"CA", false, "ServiceRequest does not exist, skipping cancellation", false,
         tavrin::logline::kCancelOrderFaulted, "injected fault", "1,2"},
        {"NW", false, "Applied timezone adjustment", false, tavrin::logline::kOrderProcessingFaulted, "injected fault",
         "1,2"},
        {"NW", false, "Successfully claimed exam order", false, tavrin::logline::kOrderProcessingFaulted,
         "injected fault", "1,2"},
        // Another worker's row is not marked: its own outcome stands.
        {"NW", true, "already being processed by another thread", false, tavrin::logline::kOrderProcessingFaulted,
         "injected fault", "1,1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.trigger);
        testing::FakeFHIR fhir;
        testing::FakeUpstream pacs;
        auto sink = std::make_shared<FaultySink>();
        sink->trigger = c.trigger;
        sink->foreign = c.foreign;
        const log::Logger logger(sink, log::Level::Debug);

        const std::string id = insertOrder(c.control);
        if (c.taken) sql("UPDATE middleware.examorder SET if_flag = 1, result = 1 WHERE id = " + id);
        // The zone is needed for the "Applied timezone adjustment" case; without an offset that
        // line would not be logged and nothing would be thrown.
        auto processed = process(id, fhir, pacs, "+7", &logger);
        EXPECT_TRUE(processed) << processed.error().message();
        EXPECT_EQ(protocol("examorder", id), c.outcome);
        const auto all = calls(fhir);
        // The first case faults on the line logged ahead of the PUT, so even there the
        // ServiceRequest is not sent.
        EXPECT_EQ(std::count(all.begin(), all.end(), kPutSR), 0);

        std::vector<json> reported;
        for (const auto& line : testing::parseLogLines(sink->text)) {
            if (line["msg"] == c.faultLine) reported.push_back(json::parse(line.dump()));
        }
        // Exactly one report: a fault handled inside a path is not reported a second time by the
        // outer guard.
        ASSERT_EQ(reported.size(), 1u);
        EXPECT_EQ(reported[0]["level"], "ERROR");
        EXPECT_EQ(reported[0]["id"], id);
        EXPECT_EQ(reported[0]["panic"], c.fault);
    }
}

// The stop's drain deadline cuts an order under way: whatever path it was on,
// it goes back to waiting rather than failing, and is taken again after the
// restart; an order that was delivered before the cut keeps its outcome.
TEST_F(OrderProcessing, OrdersCutByTheStopGoBackToWaiting) {
    testing::FakeFHIR fhir;
    testing::FakeUpstream pacs;
    auto [work, cut] = Context().withCancel();
    // Cancelled before the order is processed, so all the work runs under a context that has
    // already ended.
    cut.request_stop();
    const std::string id = insertOrder("NW");
    // Cut before its row could even be read.
    (void)process(id, fhir, pacs, "", nullptr, work);
    EXPECT_EQ(protocol("examorder", id), "0,0");
    EXPECT_EQ(linesWith(tavrin::logline::kClaimedRowReleased).size(), 1u);
    // Releasing the row clears both times but keeps the count, so the journal still shows that it
    // was claimed once. The boolean becomes the text "true" when joined with the comma.
    EXPECT_EQ(sql("SELECT (claimed_at IS NULL AND finished_at IS NULL) || ',' || claims FROM middleware.row_journal "
                  "WHERE row_id = " +
                  id),
              "true,1");
    const auto cutCalls = calls(fhir);
    // The row may go back to waiting only if its ServiceRequest was not sent.
    EXPECT_EQ(std::count(cutCalls.begin(), cutCalls.end(), kPutSR), 0);

    // After the restart it is delivered as if nothing had happened.
    EXPECT_TRUE(process(id, fhir, pacs));
    EXPECT_EQ(protocol("examorder", id), "1,1");
}

// The row journal: each claim and outcome with its time, a failure with its
// error text masked as the log lines mask it.
TEST_F(OrderProcessing, RowJournalKeepsWhenAndWhyOfEachOutcome) {
    // A configured secret that an error text quotes (it is part of the FHIR
    // address here), and URL user information.
    text::SecretSet secrets;
    secrets.add("s3cretPath");
    // What the logger prints is not looked at in this test; its masking matters for the error text
    // that ends up in the journal.
    struct Discard final : log::Sink {
        void write(std::string_view) override {}
    };
    const log::Logger masking(log::maskingSink(std::make_shared<Discard>(), secrets), log::Level::Debug);
    // Replaces the fixture's write-back before the first order is processed, so that the outcomes
    // below are written by one that has the masking logger.
    writeBack = std::make_shared<db::WriteBack>(db->url(), masking, quickWriteBack());
    // Yields "result|error|claims|times in order" for the row id appended at the end. The coalesce
    // is needed because joining a NULL with || would make the whole text NULL.
    const std::string journal =
        "SELECT result || '|' || coalesce(error, 'NULL') || '|' || claims || '|' || "
        "(claimed_at IS NOT NULL AND finished_at >= claimed_at) FROM middleware.row_journal "
        "WHERE work_table = 'examorder' AND row_id = ";

    testing::FakeFHIR fhir;
    testing::FakeUpstream pacs;
    pacs.answer(200, "{}");
    const std::string delivered = insertOrder("NW");
    ASSERT_TRUE(process(delivered, fhir, pacs));
    EXPECT_EQ(sql(journal + delivered), "1|NULL|1|true");

    fhir.put("ServiceRequest", "ACC-1", storedServiceRequest());
    // Answers the lookup from the queue, so that the 409 queued next falls on the PUT.
    fhir.queue(200, storedServiceRequest().dump());
    fhir.queue(409, "");  // the stand-in refuses the cancellation
    const std::string refused = insertOrder("CA");
    ASSERT_TRUE(process(refused, fhir, pacs));
    EXPECT_EQ(sql(journal + refused),
              "2|PUT to FHIR ServiceRequest API failed: PUT request failed with status: 409 Conflict|1|true");

    // An unreachable stand-in: the error quotes the address.
    const std::string deadBase = "http://user:pw@127.0.0.1:" + std::to_string(testing::freePort()) + "/s3cretPath/";
    // The address has user information and the configured secret in its path, and its port is a
    // free one with nothing answering, so the lookup fails with an error that quotes the address.
    const FHIRClient deadClient(httpClient, deadBase, masking);
    const PACSClient pacsClient(httpClient, pacs.baseURL() + "pacs/patients", masking);
    WorkTables workTables = tables(masking);
    const std::string lost = insertOrder("NW", "'ACC-2'");
    // Built by hand because process() takes its address from a fake server that is running.
    ASSERT_TRUE(OrderProcessor(deadClient, pacsClient, "", masking).processExamOrderByID(Context(), workTables, lost));
    const std::string error = sql("SELECT error FROM middleware.row_journal WHERE row_id = " + lost);
    EXPECT_TRUE(error.starts_with("GET ServiceRequest failed: ")) << error;
    // Just the hidden parts are replaced. Host, resource type and accession number stay readable,
    // so the entry still tells where the request went.
    EXPECT_NE(error.find("http://****@127.0.0.1:"), std::string::npos) << error;
    EXPECT_NE(error.find("/****/ServiceRequest/ACC-2"), std::string::npos) << error;
    // Searches for the beginning of the secret, so that a secret masked in part is noticed too.
    EXPECT_EQ(error.find("s3cret"), std::string::npos) << error;
    EXPECT_EQ(error.find("pw"), std::string::npos) << error;

    // Taken again after the cause is mended: one claim more, the old error gone.
    sql("UPDATE middleware.examorder SET if_flag = 0, result = 0 WHERE id = " + refused);
    // The queue is empty by now and ACC-1 is still in the store, so the same cancellation goes
    // through.
    ASSERT_TRUE(process(refused, fhir, pacs));
    // A second claim adds to the row's existing entry: the count goes from 1 to 2, and the error
    // of the first attempt is cleared by the success.
    EXPECT_EQ(sql(journal + refused), "1|NULL|2|true");
}

// A database whose schema predates the journal: the rows' outcomes are as
// ever, and the missing table is reported once, not for every row.
TEST_F(OrderProcessing, MissingRowJournalChangesNoOutcome) {
    sql("DROP TABLE middleware.row_journal");
    deliverOneAndFailOne();
    const auto missing = linesWith(tavrin::logline::kRowJournalTableMissing);
    // Two orders would have made four entries, yet the missing table is reported a single time.
    ASSERT_EQ(missing.size(), 1u);
    EXPECT_EQ(missing[0]["level"], "WARN");
    // A missing table has its own line and must not also be reported as an entry that could not be
    // written.
    EXPECT_TRUE(linesWith(tavrin::logline::kRowJournalNotWritten).empty());
}

// A journal entry travels with the row's own statement, in one transaction
// with it: an entry the database refuses must not take the claim, the read of
// the claimed row or the outcome with it.
TEST_F(OrderProcessing, RefusedJournalEntryTakesNothingWithIt) {
    sql("CREATE FUNCTION middleware.refuse_entry() RETURNS trigger LANGUAGE plpgsql AS "
        "$$BEGIN RAISE EXCEPTION 'journal entry refused'; END$$");
    // Fires before each insert or update, so Postgres rejects the entry's statement with an error.
    // An error like this would normally abort the surrounding transaction and with it the claim or
    // the outcome.
    sql("CREATE TRIGGER refuse BEFORE INSERT OR UPDATE ON middleware.row_journal "
        "FOR EACH ROW EXECUTE FUNCTION middleware.refuse_entry()");
    deliverOneAndFailOne();
    // Each claim and each outcome: refused and reported.
    EXPECT_EQ(linesWith(tavrin::logline::kRowJournalNotWritten).size(), 4u);
    // Confirms that the trigger really refused the entries while both orders still got their
    // outcomes.
    EXPECT_EQ(sql("SELECT count(*) FROM middleware.row_journal"), "0");
}

}  // namespace
}  // namespace tavrin::dispatcher

namespace tavrin::dispatcher {
namespace {

// What the dispatcher counts for one row: its claim, its outcome under the
// path that took it, and every request to the peers by status, retries apart.
TEST_F(OrderProcessing, TheClaimTheOutcomeAndEachPeerRequestAreCounted) {
    struct Case {
        const char* name;
        unsigned pacsStatus;
        const char* result;        // the outcome counted
        // Includes the closing brace and the value, so the text matches a count of exactly one
        // digit's series, such as status 503 with 3.
        const char* pacsRequests;  // the PACS's series and its count
        const char* pacsRetries;
    };
    // A PACS that answers 503 is asked three times in all: the first request and two retries,
    // counted apart. The order then fails and is counted under result "2".
    const Case cases[] = {
        {"delivered", 200, "1", R"(peer="pacs",status="200"} 1)", R"(peer="pacs"} 0)"},
        {"PACS failing", 503, "2", R"(peer="pacs",status="503"} 3)", R"(peer="pacs"} 2)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A registry for each case, so that the counts start at zero.
        metrics::Registry registry;
        const DispatcherMetrics metrics(registry);
        testing::FakeFHIR fhir;
        testing::FakeUpstream pacs;
        pacs.answer(c.pacsStatus, "{}");
        const std::string id = insertOrder("NW");

        // Built directly rather than with tables(), so that the claim and the outcome are counted
        // under the notify path.
        WorkTables workTables([this] { return pool; }, "middleware", writeBack, Context(), logs.logger(),
                              metrics.orders(Path::Notify), metrics.locations(Path::Notify));
        // Replaces the wait between attempts with a function that returns at once, so the retries
        // on 503 cost the test no time.
        const WriteTiming noWaits{std::chrono::seconds(5),
                                  [](const Context&, std::chrono::nanoseconds) { return true; }};
        const FHIRClient fhirClient(httpClient, fhir.baseURL(), logs.logger(), noWaits, &metrics.fhir());
        const PACSClient pacsClient(httpClient, pacs.baseURL() + "pacs/patients", logs.logger(), noWaits,
                                    &metrics.pacs());
        ASSERT_TRUE(
            OrderProcessor(fhirClient, pacsClient, "", logs.logger()).processExamOrderByID(Context(), workTables, id));

        const std::string text = registry.render();
        EXPECT_THAT(text, ::testing::HasSubstr(
                              R"(tavrinmiddle_dispatcher_rows_claimed_total{path="notify",table="examorder"} 1)"));
        EXPECT_THAT(
            text, ::testing::HasSubstr(std::string(R"(rows_processed_total{path="notify",table="examorder",result=")") +
                                       c.result + "\"} 1"));
        // The series of the other path is present with 0, which shows that the claim was not
        // counted there as well.
        EXPECT_THAT(text, ::testing::HasSubstr(R"(rows_claimed_total{path="poll",table="examorder"} 0)"));
        EXPECT_THAT(text,
                    ::testing::HasSubstr(std::string("tavrinmiddle_dispatcher_peer_requests_total{") + c.pacsRequests));
        EXPECT_THAT(text,
                    ::testing::HasSubstr(std::string("tavrinmiddle_dispatcher_peer_retries_total{") + c.pacsRetries));
        // The FHIR server was asked at least for the ServiceRequest, which it did not have.
        EXPECT_THAT(text, ::testing::HasSubstr(R"(peer_requests_total{peer="fhir",status="404"})"));
        // Leaves no order behind for the next case.
        sql("DELETE FROM middleware.examorder");
    }
}

}  // namespace
}  // namespace tavrin::dispatcher
