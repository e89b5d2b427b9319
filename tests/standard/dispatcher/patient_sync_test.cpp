/*
 * Checks how an exam order's patient is carried into a FHIR server and a PACS, running the real
 * clients against local fake servers that record what they receive. The pure helpers (ID check,
 * gender mapping, document builders) are tested by value, the rest through
 * handlePatientOperations. The sequence pinned down is: refuse a bad ID, search FHIR by
 * identifier, rewrite a Patient found under another id, PUT the Patient under its own id, then
 * POST to the PACS. A failing step ends that sequence, so the tests compare request counts and
 * order as well as bodies. Success returns the id that the search found, or an empty string when
 * nothing matched.
 */
#include "standard/dispatcher/patient_sync.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "standard/log_lines.hpp"
#include "tests/support/fake_fhir.hpp"
#include "tests/support/fake_upstream.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/process.hpp"

namespace tavrin::dispatcher {
namespace {

using json = nlohmann::json;
using namespace std::chrono;

// Spliced into the expected Patient texts, so it must equal the identifier system that the sync
// writes, character for character.
constexpr std::string_view kMrn = "https://tavrinmiddle.example.org/fhir/NamingSystem/medical-record-number";

// Born on 1 March 1980 shortly after midnight in UTC+7, which is still
// 29 February in UTC: the dates must come from the value's own offset.
ExamOrder patientOrder() {
    ExamOrder o;
    o.id = 11;
    o.patientID = "P-1";
    o.orderControl = "NW";
    o.accessionNumber = "ACC-1";
    o.patientName = "Budi Santoso";
    o.patientSex = "F";
    // Midnight UTC on 1 March plus 1h minus 7h is 18:00 UTC on 29 February; the 7h offset brings
    // it back to 01:00 on 1 March. Code that formatted the UTC instant would yield 1980-02-29 and
    // fail the body comparisons.
    o.patientBirthday = ZonedTime{SysNanos(sys_days{1980y / 3 / 1}) + 1h - 7h, 7h};
    return o;
}

// Builds the exact text expected for patientOrder()'s demographics. Keys stand in alphabetical
// order without spaces because nlohmann::json sorts object keys and dump() is compact, and some
// tests compare whole strings. The arguments are pasted in unescaped, so they must hold no quotes
// or backslashes. Id and identifier value are separate so that a Patient can carry the number P-1
// under a foreign id.
std::string patientDocument(std::string_view id, std::string_view identifierValue) {
    return std::string(R"({"birthDate":"1980-03-01","gender":"female","id":")") + std::string(id) +
           R"(","identifier":[{"system":")" + std::string(kMrn) + R"(","value":")" + std::string(identifierValue) +
           R"("}],"name":[{"given":["Budi Santoso"],"use":"official"}],"resourceType":"Patient"})";
}

// The PACS counterpart of patientDocument() for the same order: the birthday has no dashes
// (19800301) and the sex stays the raw F instead of becoming "female". It is compared as text, so
// key order matters here too.
constexpr std::string_view kPACSRecord =
    R"({"00100010":{"Value":[{"Alphabetic":"Budi Santoso"}],"vr":"PN"},"00100020":{"Value":["P-1"],"vr":"LO"},)"
    R"("00100030":{"Value":["19800301"],"vr":"DA"},"00100040":{"Value":["F"],"vr":"CS"}})";

// A search answer holding one Patient `id` that carries the order's number.
json searchBundle(std::string_view id) {
    // The identifier has a value but no system, and the failure cases below still expect this
    // Patient to be reconciled, so the value alone is enough for a match.
    return {{"resourceType", "Bundle"},
            {"type", "searchset"},
            {"total", 1},
            {"entry",
             json::array(
                 {{{"resource",
                    {{"resourceType", "Patient"}, {"id", id}, {"identifier", json::array({{{"value", "P-1"}}})}}}}})}};
}

std::vector<json> linesWith(const testing::LogCapture& logs, std::string_view msg) {
    std::vector<json> out;
    for (const auto& line : logs.lines()) {
        // The default "" lets a line without a msg field be skipped instead of throwing. Dumping
        // and parsing again yields this file's json type, whatever type the capture hands out.
        if (line.value("msg", "") == msg) out.push_back(json::parse(line.dump()));
    }
    return out;
}

// GoogleTest builds a new fixture for each TEST_F, so the request lists, stored Patients and
// captured lines start empty in every test.
struct PatientSyncTest : ::testing::Test {
    const http::HTTPClient httpClient;
    testing::FakeFHIR fhir;
    testing::FakeUpstream pacs;
    testing::LogCapture logs;
    // Initialised from pacs, so it must stay declared after it: members are initialised in
    // declaration order.
    std::string pacsURL = pacs.baseURL() + "pacs/patients";

    // The clients are new on each call but the fakes are shared, so a second run() in one test
    // sees the Patients stored by the first and adds to the same request and log counts.
    Result<std::string> run(const ExamOrder& order) {
        return handlePatientOperations(Context(), order, FHIRClient(httpClient, fhir.baseURL(), logs.logger()),
                                       PACSClient(httpClient, pacsURL, logs.logger()));
    }
};

TEST(ValidatePatientID, RefusesEmptyZerosNullAndNoneOnly) {
    // An empty optional means the ID is accepted. The near misses mark the edges of the rule:
    // zeros are refused only when nothing else is there ("0000" but not "000123"), and the words
    // only as the whole value in any letter case ("nUlL" but not "nullnone" or "null " with its
    // trailing space).
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"", "patient ID is empty"},
        {"0", "patient ID contains invalid pattern: 0"},
        {"0000", "patient ID contains invalid pattern: 0000"},
        {"NULL", "patient ID contains invalid pattern: NULL"},
        {"nUlL", "patient ID contains invalid pattern: nUlL"},
        {"None", "patient ID contains invalid pattern: None"},
        {"000123", std::nullopt},
        {"00A", std::nullopt},
        {" 0", std::nullopt},  // no trimming
        {"0\n", std::nullopt},
        {"null ", std::nullopt},
        {"nullnone", std::nullopt},
        {"P-1", std::nullopt},
    };
    for (const auto& [id, refusal] : cases) {
        const auto result = validatePatientID(id);
        if (refusal) {
            // ASSERT rather than EXPECT, because the next line reads error(), which has meaning
            // only for a refused ID.
            ASSERT_FALSE(result) << '"' << id << '"';
            EXPECT_EQ(result.error().message(), *refusal);
        } else {
            EXPECT_TRUE(result) << '"' << id << '"';
        }
    }
}

TEST(PatientGender, OnlySingleLetterFAndMAreMapped) {
    // The value must be exactly one ASCII letter. "female" and "FF" therefore give "other", as
    // does a null sex, so a check of the first character alone would fail here.
    const std::vector<std::pair<std::optional<std::string>, std::string>> cases =
        {
            {"F", "female"},         {"f", "female"}, {"M", "male"},       {"m", "male"},
            {"female", "other"},     {"u", "other"},  {"O", "other"},      {"", "other"},
            {std::nullopt, "other"}, {"FF", "other"}, {"\uFF26", "other"},  // full-width F
        };
    for (const auto& [sex, gender] : cases) EXPECT_EQ(patientGender(sex), gender) << sex.value_or("<null>");
}

TEST(PatientDocuments, NullDemographicsTakeDefaults) {
    ExamOrder order = patientOrder();
    order.patientName.reset();
    order.patientSex.reset();
    order.patientBirthday.reset();
    // A null name becomes "Unknown" and a null birthday 1 January 1900 in both documents, while a
    // null sex becomes "other" for FHIR and "O" for the PACS.
    EXPECT_EQ(buildPatientResource(order, "P-1", "P-1").dump(),
              R"({"birthDate":"1900-01-01","gender":"other","id":"P-1","identifier":[{"system":")" + std::string(kMrn) +
                  R"(","value":"P-1"}],"name":[{"given":["Unknown"],"use":"official"}],"resourceType":"Patient"})");
    EXPECT_EQ(buildPACSPatientRecord(order).dump(),
              R"({"00100010":{"Value":[{"Alphabetic":"Unknown"}],"vr":"PN"},"00100020":{"Value":["P-1"],"vr":"LO"},)"
              R"("00100030":{"Value":["19000101"],"vr":"DA"},"00100040":{"Value":["O"],"vr":"CS"}})");
}

TEST(PatientDocuments, BlankNameGivesNoGivenName) {
    // Blank is not the same as null: a null name is replaced by "Unknown", a blank one drops the
    // "given" key. The last value is a no-break space, which takes two bytes in UTF-8, so a test
    // for ASCII blanks alone would miss it.
    for (const std::string name : {"", "  ", "\u00A0"}) {
        ExamOrder order = patientOrder();
        order.patientName = name;
        EXPECT_EQ(buildPatientResource(order, "P-1", "P-1")["name"], json::parse(R"([{"use":"official"}])"));
        // The PACS record is not FHIR: it keeps the name as it stands.
        EXPECT_EQ(buildPACSPatientRecord(order)["00100010"]["Value"][0]["Alphabetic"], name);
    }
}

TEST(PatientDocuments, PACSKeepsTheStoredSex) {
    ExamOrder order = patientOrder();
    order.patientSex = "female";
    EXPECT_EQ(buildPACSPatientRecord(order)["00100040"]["Value"], json::array({"female"}));
    // The same stored value parts ways here: the PACS gets it unchanged, while the gender mapping
    // knows single letters only and falls back to "other".
    EXPECT_EQ(buildPatientResource(order, "P-1", "P-1")["gender"], "other");
}

TEST_F(PatientSyncTest, NewPatientIsCreatedUnderItsOwnID) {
    const auto found = run(patientOrder());
    ASSERT_TRUE(found) << found.error().message();
    // The call succeeded, and the empty string says that the search found no Patient with this
    // number.
    EXPECT_EQ(*found, "");

    const auto requests = fhir.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target, "/fhir/Patient?identifier=P-1");
    EXPECT_EQ(requests[1].method, "PUT");
    EXPECT_EQ(requests[1].path, "/fhir/Patient/P-1");
    // Compared as text, which also covers the birthday: it must be 1980-03-01, the date in the
    // order's own offset.
    EXPECT_EQ(requests[1].body, patientDocument("P-1", "P-1"));

    const auto posted = pacs.requests();
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0].method, "POST");
    EXPECT_EQ(posted[0].path, "/pacs/patients");
    EXPECT_EQ(posted[0].body, kPACSRecord);
    EXPECT_TRUE(linesWith(logs, tavrin::logline::kPatientReconciling).empty());
    EXPECT_EQ(linesWith(logs, tavrin::logline::kFHIRPatientWritten).size(), 1u);
    EXPECT_EQ(linesWith(logs, tavrin::logline::kPACSPatientWritten).size(), 1u);
}

TEST_F(PatientSyncTest, PatientFoundUnderItsOwnIDIsNotReconciled) {
    // Seeding the store does not count as a request: the two expected below are the search and the
    // PUT.
    fhir.put("Patient", "P-1", json::parse(patientDocument("P-1", "P-1")));
    const auto found = run(patientOrder());
    ASSERT_TRUE(found) << found.error().message();
    EXPECT_EQ(*found, "P-1");
    const auto requests = fhir.requests();
    // A reconciliation would add a third request. The existing Patient is still written again,
    // which brings its demographics up to the order's.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].path, "/fhir/Patient/P-1");
    EXPECT_EQ(pacs.requests().size(), 1u);
}

TEST_F(PatientSyncTest, PatientFoundUnderAnotherIDIsReconciledFirst) {
    fhir.put("Patient", "mirth-77", json::parse(patientDocument("mirth-77", "P-1")));
    // Where the FHIR writes stand when the PACS is called.
    std::atomic<std::size_t> fhirRequestsBeforePACS{0};
    pacs.script([&](const http::Request&) {
        fhirRequestsBeforePACS = fhir.requests().size();
        return http::Response::json(200, "{}");
    });

    ExamOrder order = patientOrder();
    order.patientName = "Budi S.";
    const auto found = run(order);
    ASSERT_TRUE(found) << found.error().message();
    EXPECT_EQ(*found, "mirth-77");

    const auto requests = fhir.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[1].method, "PUT");
    // The Patient found by the search is rewritten before P-1 is written.
    EXPECT_EQ(requests[1].path, "/fhir/Patient/mirth-77");
    EXPECT_EQ(requests[2].method, "PUT");
    EXPECT_EQ(requests[2].path, "/fhir/Patient/P-1");
    EXPECT_EQ(pacs.requests().size(), 1u);
    // The search and both PUTs had arrived by the time the PACS was called.
    EXPECT_EQ(fhirRequestsBeforePACS, 3u);

    // The twin keeps the engine's id, takes the order's demographics and no
    // longer carries the plain medical record number.
    const auto twin = fhir.get("Patient", "mirth-77");
    ASSERT_TRUE(twin);
    // The number changes from P-1 to P-1Unscheduled, so an exact match on P-1 no longer hits this
    // Patient. The name is the order's "Budi S.", not the stored "Budi Santoso".
    EXPECT_EQ(requests[1].body,
              R"({"birthDate":"1980-03-01","gender":"female","id":"mirth-77","identifier":[{"system":")" +
                  std::string(kMrn) +
                  R"(","value":"P-1Unscheduled"}],"name":[{"given":["Budi S."],"use":"official"}],)"
                  R"("resourceType":"Patient"})");

    const auto reconciling = linesWith(logs, tavrin::logline::kPatientReconciling);
    ASSERT_EQ(reconciling.size(), 1u);
    EXPECT_EQ(reconciling[0]["patient_id"], "P-1");
    EXPECT_EQ(reconciling[0]["target_fhir_id"], "mirth-77");

    // A later order for the same patient finds it under its own id.
    const auto again = run(order);
    // Only Patient P-1 still carries the exact number P-1, so its id comes back instead of
    // mirth-77.
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, "P-1");
}

// A server whose identifier search ignores letter case answers the Patient of
// another person ("RM-7A" for "rm-7a"): that Patient is left alone, and this
// patient's own Patient is written under its own id.
TEST_F(PatientSyncTest, APatientWithoutTheExactNumberIsNeverReconciled) {
    fhir.put("Patient", "RM-7A", json::parse(patientDocument("RM-7A", "RM-7A")));
    // A copy of the state before the call, used both as the forged search answer and for the check
    // that nothing changed.
    const json stored = *fhir.get("Patient", "RM-7A");
    fhir.setFault([&](const http::Request& request) -> std::optional<http::Response> {
        // Returning nullopt hands the request to the fake's normal handling, so PUTs are still
        // stored while a GET gets the wrong person's Patient.
        if (request.method != "GET") return std::nullopt;
        return http::Response::json(
            200, json{{"resourceType", "Bundle"}, {"entry", json::array({{{"resource", stored}}})}}.dump());
    });
    ExamOrder order = patientOrder();
    order.patientID = "rm-7a";
    order.patientName = "Rina";
    const auto found = run(order);
    ASSERT_TRUE(found) << found.error().message();
    // The search did return an entry, but "RM-7A" differs from "rm-7a" in letter case, so it
    // counts as nothing found.
    EXPECT_EQ(*found, "");
    EXPECT_EQ(fhir.get("Patient", "RM-7A"), stored);
    const auto written = fhir.get("Patient", "rm-7a");
    ASSERT_TRUE(written);
    EXPECT_EQ((*written)["name"][0]["given"], json::array({"Rina"}));
    EXPECT_TRUE(linesWith(logs, tavrin::logline::kPatientReconciling).empty());
}

// IDs from the row or from the search's answer that would address another
// resource than their own ("." is this level, ".." the one above) are not
// written to: the call fails before anything is sent there.
TEST_F(PatientSyncTest, IDsThatWouldNameAnotherResourceAreNotWrittenTo) {
    // This Patient carries the order's number under the id "..", so the search matches it and the
    // reconciliation is the step that has to refuse the address.
    fhir.put("Patient", "..", json::parse(patientDocument("..", "P-1")));
    const auto found = run(patientOrder());
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error().message(), R"(failed to create request: Patient address: unusable path segment "..")");
    ASSERT_EQ(linesWith(logs, tavrin::logline::kPatientReconcileFailed).size(), 1u);

    ExamOrder dot = patientOrder();
    // Here the search finds nothing, so the refusal comes from the patient's own PUT. The search
    // itself may go out because the ID stands in the query there, not in the path.
    dot.patientID = ".";
    const auto own = run(dot);
    ASSERT_FALSE(own);
    EXPECT_EQ(own.error().message(), R"(failed to create request: Patient address: unusable path segment ".")");

    // Only the two searches went out.
    const auto requests = fhir.requests();
    // Counts both runs: one search each and no PUT.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[1].target, "/fhir/Patient?identifier=.");
    EXPECT_TRUE(pacs.requests().empty());
}

TEST_F(PatientSyncTest, PACSConflictFailsButLeavesThePatientWritten) {
    pacs.answer(409, R"({"errorMessage":"exists"})");
    const auto found = run(patientOrder());
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error().message(), "POST request failed with status: 409 Conflict");
    // The FHIR write comes before the PACS call and is not rolled back when that call fails.
    EXPECT_EQ(fhir.get("Patient", "P-1"), json::parse(patientDocument("P-1", "P-1")));

    const auto failed = linesWith(logs, tavrin::logline::kPACSPatientNotWritten);
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0]["patient_id"], "P-1");
    EXPECT_EQ(failed[0]["error"], "POST request failed with status: 409 Conflict");
    EXPECT_TRUE(linesWith(logs, tavrin::logline::kPACSPatientWritten).empty());
}

// Uses no fixture because each case needs its own servers and log: leftover queued answers or
// requests would spoil the counts of the next case.
TEST(PatientSyncFailure, FailingStepEndsTheSequence) {
    const http::HTTPClient httpClient;
    struct Case {
        std::string name;
        std::vector<std::pair<unsigned, std::string>> answers;  // FHIR answers in order
        std::string error;
        std::string logged;
        std::size_t fhirRequests;
    };
    // Each case lets the sequence get one step further. In the last one the search answers
    // mirth-77, its PUT gets 200 and the PUT of P-1 gets 422, which makes three requests. The log
    // message tells which step failed, since the two PUT cases otherwise differ only in status.
    const std::vector<Case> cases = {
        {"search refused", {{400, ""}}, "unexpected status code: 400", tavrin::logline::kPatientLookupFailed, 1},
        {"reconciliation refused",
         {{200, searchBundle("mirth-77").dump()}, {400, ""}},
         "PUT request failed with status: 400 Bad Request",
         tavrin::logline::kPatientReconcileFailed,
         2},
        {"Patient PUT refused after reconciliation",
         {{200, searchBundle("mirth-77").dump()}, {200, "{}"}, {422, ""}},
         "PUT request failed with status: 422 Unprocessable Entity",
         tavrin::logline::kFHIRPatientNotWritten,
         3},
    };
    for (const auto& c : cases) {
        testing::FakeFHIR server;
        testing::FakeUpstream pacsServer;
        testing::LogCapture captured;
        for (const auto& [status, body] : c.answers) server.queue(status, body);

        const auto found = handlePatientOperations(
            Context(), patientOrder(), FHIRClient(httpClient, server.baseURL(), captured.logger()),
            PACSClient(httpClient, pacsServer.baseURL() + "pacs/patients", captured.logger()));
        ASSERT_FALSE(found) << c.name;
        EXPECT_EQ(found.error().message(), c.error) << c.name;
        // The expected count equals the number of queued answers, so a refused request must not be
        // sent again.
        EXPECT_EQ(server.requests().size(), c.fhirRequests) << c.name;
        EXPECT_TRUE(pacsServer.requests().empty()) << c.name;
        const auto lines = linesWith(captured, c.logged);
        ASSERT_EQ(lines.size(), 1u) << c.name;
        EXPECT_EQ(lines[0]["patient_id"], "P-1") << c.name;
        EXPECT_EQ(lines[0]["error"], c.error) << c.name;
    }
}

TEST_F(PatientSyncTest, RefusedIDSendsNothing) {
    for (const std::string id : {"", "0000", "NULL", "none"}) {
        ExamOrder order = patientOrder();
        order.patientID = id;
        const auto found = run(order);
        ASSERT_FALSE(found) << id;
        // The validator's own message must reach the caller unchanged.
        EXPECT_EQ(found.error().message(), validatePatientID(id).error().message());
    }
    // The check comes before the search, so not even a GET goes out for a refused ID.
    EXPECT_TRUE(fhir.requests().empty());
    EXPECT_TRUE(pacs.requests().empty());
    // One line for each of the four IDs, as the runs share the fixture's log.
    EXPECT_EQ(linesWith(logs, tavrin::logline::kPatientSyncIDRefused).size(), 4u);
}

TEST_F(PatientSyncTest, MissingDemographicsAreReportedOncePerTarget) {
    ExamOrder order = patientOrder();
    order.patientName.reset();
    order.patientSex.reset();
    order.patientBirthday.reset();
    // Missing demographics are logged and replaced by defaults; they do not fail the call.
    ASSERT_TRUE(run(order));

    // The same gap is a warning on the FHIR side and a debug line on the PACS side, under separate
    // messages. The sex is listed for the PACS only.
    const std::vector<std::pair<std::string, std::string>> expected = {
        {tavrin::logline::kPatientNameMissing, "WARN"},      {tavrin::logline::kPatientBirthdayMissing, "WARN"},
        {tavrin::logline::kPACSPatientNameMissing, "DEBUG"}, {tavrin::logline::kPACSPatientBirthdayMissing, "DEBUG"},
        {tavrin::logline::kPACSPatientSexMissing, "DEBUG"},
    };
    for (const auto& [msg, level] : expected) {
        const auto lines = linesWith(logs, msg);
        ASSERT_EQ(lines.size(), 1u) << msg;
        EXPECT_EQ(lines[0]["level"], level) << msg;
        EXPECT_EQ(lines[0]["patient_id"], "P-1") << msg;
    }
    const auto pacsBody = json::parse(pacs.requests().at(0).body);
    EXPECT_EQ(pacsBody["00100030"]["Value"], json::array({"19000101"}));
    EXPECT_EQ(fhir.get("Patient", "P-1")->at("birthDate"), "1900-01-01");
}

// A log sink that fails on one message, standing in for any fault that
// escapes a step.
struct FaultingSink final : log::Sink {
    explicit FaultingSink(std::string trigger) : trigger(std::move(trigger)) {}
    void write(std::string_view line) override {
        // Matches anywhere in the finished line, not just in the message. It throws before the
        // line is stored, and later lines without the trigger are still recorded, which is how the
        // report of the fault itself can be read afterwards.
        if (line.find(trigger) != std::string_view::npos) throw std::runtime_error("sink exploded");
        // Guards lines; trigger is not changed after construction and is read without the lock.
        std::lock_guard lock(mu);
        lines.emplace_back(line);
    }
    std::string trigger;
    std::mutex mu;
    std::vector<std::string> lines;
};

TEST_F(PatientSyncTest, FaultInAStepFailsTheCall) {
    // The text must occur in the line logged for a missing name while the Patient is being
    // prepared, and not in the line that reports the fault, or that report would throw as well.
    auto sink = std::make_shared<FaultingSink>("PatientName is nil");
    const log::Logger faulting(sink, log::Level::Debug);
    ExamOrder order = patientOrder();
    order.patientName.reset();

    const auto found = handlePatientOperations(Context(), order, FHIRClient(httpClient, fhir.baseURL(), faulting),
                                               PACSClient(httpClient, pacsURL, faulting));
    ASSERT_FALSE(found);
    // Searched for rather than compared, so the call may wrap the text; the "panic" field checked
    // below must hold it exactly.
    EXPECT_NE(found.error().message().find("sink exploded"), std::string::npos) << found.error().message();

    // The search ran; the Patient PUT whose step faulted, and the PACS, did not.
    ASSERT_EQ(fhir.requests().size(), 1u);
    EXPECT_EQ(fhir.requests()[0].method, "GET");
    EXPECT_TRUE(pacs.requests().empty());

    std::optional<json> recovered;
    // The sink keeps raw text, so each line is parsed to find the one that reports the fault.
    for (const auto& line : sink->lines) {
        const json parsed = json::parse(line);
        if (parsed["msg"] == tavrin::logline::kPatientSyncFaulted) recovered = parsed;
    }
    ASSERT_TRUE(recovered);
    EXPECT_EQ((*recovered)["level"], "ERROR");
    EXPECT_EQ((*recovered)["patient_id"], "P-1");
    EXPECT_EQ((*recovered)["panic"], "sink exploded");
}

}  // namespace
}  // namespace tavrin::dispatcher
