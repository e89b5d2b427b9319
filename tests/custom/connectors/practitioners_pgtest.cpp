/*
 * Runs the three practitioner lookups (NIP, KdDokter and the confirming user's name) in both of
 * their modes. In database mode they read the procedure, diagnosticReport and practitioner tables;
 * in api mode they fetch the same resources from a fake FHIR server. Either way an accession
 * number leads to a procedure or a report, that leads to a practitioner, and the practitioner
 * yields the value. The tests compare values and error texts and also the requests sent, which
 * show how far a lookup got and that database mode asks no server.
 */
#include "custom/connectors/practitioners.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "custom/log_lines.hpp"
#include "tests/custom/sync_database_fixture.hpp"
#include "tests/support/fake_upstream.hpp"

namespace tavrin::custom {

namespace {

// Names the lookup to run, so that tables of cases can hold it as a value; lookUp() maps it to the
// method.
enum class Staff { NIP, KdDokter, UserName };
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// The expected user name is made of the given names in order and then the family name: "Sari Dewi
// Lestari".
constexpr const char* kOperatorNameJSON = R"([{"use":"official","given":["Sari","Dewi"],"family":"Lestari"}])";

// Builds lookups for either mode and supplies their data: exam() and practitioner() fill the
// tables, serve() scripts the FHIR server. The logger handed to a lookup already carries customer
// and type, which is why the tests find them on its log lines.
struct PractitionerLookupTest : testing::SyncDatabaseTest {
    testing::FakeUpstream fhir;

    // A null `pool` means the fixture's current pool. To go without a database a test passes a
    // source that returns an empty pointer, which is not the same as passing no source.
    std::unique_ptr<PractitionerLookup> handler(PractitionerLookupSettings settings, PoolSource pool = nullptr,
                                                std::string schema = "middleware") {
        return std::make_unique<PractitionerLookup>(
            std::move(settings), MiddlewareDatabase{pool ? std::move(pool) : currentPool(), std::move(schema), nullptr},
            std::make_shared<http::HTTPClient>(),
            logs.logger().with("customer", "torvalen_order", "type", "torvalen_order"));
    }
    std::unique_ptr<PractitionerLookup> databaseHandler(std::string schema = "middleware") {
        // The FHIR server is configured too: database mode must not ask it.
        return handler({"database", fhir.baseURL()}, nullptr, std::move(schema));
    }
    std::unique_ptr<PractitionerLookup> apiHandler(std::string fhirURL) {
        // A handler without a database: api mode must not need one.
        return handler({"api", std::move(fhirURL)}, [] { return std::shared_ptr<db::PGPool>(); });
    }

    // Gives the three methods one signature for the tests. The fail() after the switch covers a
    // value outside the enumerators and leaves no path without a return.
    static Result<std::string> lookUp(const PractitionerLookup& staff, Staff which, const std::string& accession) {
        switch (which) {
            case Staff::NIP: return staff.fetchNIP(Context(), accession);
            case Staff::KdDokter: return staff.fetchKdDokter(Context(), accession);
            case Staff::UserName: return staff.fetchUserKonfirmasi(Context(), accession);
        }
        return fail("unknown lookup");
    }

    // An exam whose procedure lists `actors` (a JSON array) and whose
    // diagnostic report names `performer`.
    void exam(const std::string& accession, const std::string& actors, const std::string& performer = "DR-7",
              const std::string& schema = "middleware") {
        // The column name contains a dot and must be quoted, or PostgreSQL would read it as a
        // column of something called performer. The accession number serves as the id of the
        // procedure and of the report.
        sql("INSERT INTO " + schema + ".procedure (id, \"performer.actor\") VALUES ('" + accession + "', '" + actors +
            "'::jsonb)");
        // Quoted because PostgreSQL folds unquoted names to lower case. The performer is stored as
        // a bare id such as DR-7, whereas the actors above carry references such as
        // Practitioner/PR-1.
        sql("INSERT INTO " + schema + ".\"diagnosticReport\" (id, performer) VALUES ('" + accession + "', '" +
            performer + "')");
    }
    // `optional1` and `name` are SQL expressions.
    void practitioner(const std::string& id, const std::string& optional1, const std::string& name = "NULL",
                      const std::string& schema = "middleware") {
        sql("INSERT INTO " + schema + ".practitioner (id, optional_1, name) VALUES ('" + id + "', " + optional1 + ", " +
            name + ")");
    }

    // Answers each path from `pages`; anything else gets 404.
    void serve(std::map<std::string, std::pair<unsigned, std::string>> pages) {
        // The pages are moved into the handler, so it does not depend on the argument once serve()
        // has returned.
        fhir.script([pages = std::move(pages)](const http::Request& r) {
            const auto found = pages.find(r.path);
            if (found == pages.end()) return http::Response::text(404, "unknown " + r.path);
            return http::Response::json(found->second.first, found->second.second);
        });
    }
    // Uses the target as it was sent, with its percent-encoding, so that tests can see how a path
    // was escaped.
    std::vector<std::string> requestedPaths() const {
        std::vector<std::string> out;
        for (const auto& r : fhir.requests()) out.push_back(r.method + " " + r.target);
        return out;
    }
};

// A procedure in the FHIR form; each performer is {codes…} and an actor reference.
std::string procedure(const std::vector<std::pair<std::vector<std::string>, std::string>>& performers) {
    // The performers keep the order of the argument, which matters to a lookup that takes the
    // first match. An empty reference is written as an empty string, not left out.
    nlohmann::json doc{{"resourceType", "Procedure"}, {"performer", nlohmann::json::array()}};
    for (const auto& [codes, reference] : performers) {
        nlohmann::json coding = nlohmann::json::array();
        for (const auto& code : codes) coding.push_back({{"system", "http://example.org/roles"}, {"code", code}});
        doc["performer"].push_back({{"function", {{"coding", coding}}}, {"actor", {{"reference", reference}}}});
    }
    return doc.dump();
}

// `names` is JSON text and is parsed into the document, so a test can pass "[]" or an entry
// without a name. Extensions keep their order, so a test can put an empty match ahead of a filled
// one.
std::string practitionerDoc(const std::vector<std::pair<std::string, std::string>>& extensions,
                            const std::string& names = kOperatorNameJSON) {
    nlohmann::json doc{{"resourceType", "Practitioner"},
                       {"extension", nlohmann::json::array()},
                       {"name", nlohmann::json::parse(names)}};
    for (const auto& [url, value] : extensions) doc["extension"].push_back({{"url", url}, {"valueString", value}});
    return doc.dump();
}

// --- database mode ---------------------------------------------------------

TEST_F(PractitionerLookupTest, DatabaseModeReadsTheOperatorAndTheReportPerformer) {
    // Two decoys come before the real operator: another role, and "operator" in lower case, which
    // must not match. Their practitioner rows hold other values, so a wrong choice shows in the
    // result.
    exam("ACC-1", R"([{"reference":"Practitioner/PR-9","display":"Radiographer"},)"
                  R"( {"reference":"Practitioner/PR-8","display":"operator"},)"
                  R"( {"reference":"Practitioner/PR-1","display":"Operator"}])");
    practitioner("PR-9", "'999'", "'[{\"given\":[\"Wrong\"]}]'");
    practitioner("PR-8", "'888'", "'[{\"given\":[\"Wrong\"]}]'");
    practitioner("PR-1", "'NIP-1'", std::string("'") + kOperatorNameJSON + "'");
    // The report's performer, by exam()'s default. It has no name, as only its optional_1 is read.
    practitioner("DR-7", "'KD-7'");
    auto sync = databaseHandler();

    EXPECT_EQ(lookUp(*sync, Staff::NIP, "ACC-1").value_or("failed"), "NIP-1");
    EXPECT_EQ(lookUp(*sync, Staff::KdDokter, "ACC-1").value_or("failed"), "KD-7");
    EXPECT_EQ(lookUp(*sync, Staff::UserName, "ACC-1").value_or("failed"), "Sari Dewi Lestari");
    EXPECT_THAT(fhir.requests(), IsEmpty());

    // Compares the whole log, so it also proves that the lookups write one line each.
    EXPECT_THAT(logs.messages(),
                ElementsAre(tavrin::logline::kNIPFoundInDatabase, tavrin::logline::kKdDokterFoundInDatabase,
                            tavrin::logline::kUserNameFoundInDatabase));
    const auto nip = linesWith(tavrin::logline::kNIPFoundInDatabase);
    EXPECT_EQ(nip[0]["nip"], "NIP-1");
    EXPECT_EQ(nip[0]["accession_number"], "ACC-1");
    EXPECT_EQ(nip[0]["customer"], "torvalen_order");
    EXPECT_EQ(linesWith(tavrin::logline::kKdDokterFoundInDatabase)[0]["kd_dokter"], "KD-7");
    EXPECT_EQ(linesWith(tavrin::logline::kUserNameFoundInDatabase)[0]["user_name"], "Sari Dewi Lestari");
}

// The array's order decides, not the ids or the order of insertion: PR-2 stands first in the array
// although PR-1 was inserted first.
TEST_F(PractitionerLookupTest, DatabaseModeTakesTheFirstOperatorOfTheArray) {
    exam("ACC-1", R"([{"reference":"Practitioner/PR-2","display":"Operator"},)"
                  R"( {"reference":"Practitioner/PR-1","display":"Operator"}])");
    practitioner("PR-1", "'NIP-1'");
    practitioner("PR-2", "'NIP-2'");
    EXPECT_EQ(lookUp(*databaseHandler(), Staff::NIP, "ACC-1").value_or("failed"), "NIP-2");
}

TEST_F(PractitionerLookupTest, DatabaseModeReadsTheConfiguredSchema) {
    // LIKE copies the columns of the tables but no rows. The rows go into ward7 alone, so a lookup
    // that read the middleware schema would find nothing.
    sql("CREATE SCHEMA ward7;"
        "CREATE TABLE ward7.procedure (LIKE middleware.procedure);"
        "CREATE TABLE ward7.practitioner (LIKE middleware.practitioner);"
        "CREATE TABLE ward7.\"diagnosticReport\" (LIKE middleware.\"diagnosticReport\")");
    exam("ACC-1", R"([{"reference":"Practitioner/PR-1","display":"Operator"}])", "DR-7", "ward7");
    // A name with a family part alone comes out as "Ward", without a leading space.
    practitioner("PR-1", "'NIP-W'", "'[{\"family\":\"Ward\"}]'", "ward7");
    practitioner("DR-7", "'KD-W'", "NULL", "ward7");
    auto sync = databaseHandler("ward7");
    EXPECT_EQ(lookUp(*sync, Staff::NIP, "ACC-1").value_or("failed"), "NIP-W");
    EXPECT_EQ(lookUp(*sync, Staff::KdDokter, "ACC-1").value_or("failed"), "KD-W");
    EXPECT_EQ(lookUp(*sync, Staff::UserName, "ACC-1").value_or("failed"), "Ward");
}

// Three kinds of failure are told apart: no matching row, a NULL column, and a value that is
// present but empty or cannot be parsed. A lower-case display counts as no matching row.
TEST_F(PractitionerLookupTest, DatabaseModeFailures) {
    const std::string op = R"([{"reference":"Practitioner/PR-1","display":"Operator"}])";
    struct Case {
        const char* name;
        std::string actors;     // the procedure's "performer.actor"; no exam when empty
        std::string optional1;  // of PR-1 and DR-7 (SQL)
        std::string userName;   // of PR-1 (SQL)
        Staff lookup;
        std::string error;  // exact, or a prefix when it ends in ": "
    };
    const std::vector<Case> cases = {
        {"no procedure", "", "'X'", "NULL", Staff::NIP, "fetching NIP from database: no rows in result set"},
        {"no report", "", "'X'", "NULL", Staff::KdDokter, "fetching KdDokter from database: no rows in result set"},
        {"no procedure for the name", "", "'X'", "NULL", Staff::UserName,
         "fetching user name from database: no rows in result set"},
        {"lower-case display", R"([{"reference":"Practitioner/PR-1","display":"operator"}])", "'X'", "NULL", Staff::NIP,
         "fetching NIP from database: no rows in result set"},
        {"null NIP", op, "NULL", "NULL", Staff::NIP, "fetching NIP from database: optional_1 is NULL"},
        {"null kd_dokter", op, "NULL", "NULL", Staff::KdDokter, "fetching KdDokter from database: optional_1 is NULL"},
        {"null name", op, "'X'", "NULL", Staff::UserName, "fetching user name from database: name is NULL"},
        {"empty NIP", op, "''", "NULL", Staff::NIP, "NIP not found for operator practitioner"},
        {"empty kd_dokter", op, "''", "NULL", Staff::KdDokter, "KdDokter not found for performer practitioner"},
        {"empty name", op, "'X'", "''", Staff::UserName, "user name not found for operator practitioner"},
        {"name not an array", op, "'X'", "'{\"given\":[\"A\"]}'", Staff::UserName,
         "parsing user name: unmarshaling name JSON: "},
        {"name array empty", op, "'X'", "'[]'", Staff::UserName, "parsing user name: no names found in JSON"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string accession = "ACC-" + std::to_string(++n);
        // The same two practitioner ids are used in each case, so the rows of the previous case
        // have to go first.
        sql("DELETE FROM middleware.practitioner");
        practitioner("PR-1", c.optional1, c.userName);
        practitioner("DR-7", c.optional1);
        // Without actors neither the procedure nor the report is inserted, so one empty field
        // serves the missing cases of all three lookups.
        if (!c.actors.empty()) exam(accession, c.actors);

        auto found = lookUp(*databaseHandler(), c.lookup, accession);
        ASSERT_FALSE(found) << *found;
        // A text ending in ": " is followed by the parser's own words. The test pins the prefix
        // and then requires that something follows it.
        if (c.error.ends_with(": ")) {
            EXPECT_THAT(found.error().message(), StartsWith(c.error));
            EXPECT_GT(found.error().message().size(), c.error.size());
        } else {
            EXPECT_EQ(found.error().message(), c.error);
        }
    }
    EXPECT_THAT(fhir.requests(), IsEmpty());
}

TEST_F(PractitionerLookupTest, DatabaseModeWithoutAPoolSaysSo) {
    // The settings are left empty, and the error speaks of the database: without a mode the lookup
    // uses the database.
    auto sync = handler({}, [] { return std::shared_ptr<db::PGPool>(); });
    auto found = lookUp(*sync, Staff::KdDokter, "ACC-1");
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error().message(), "fetching KdDokter from database: database connection not available");
}

// --- api mode --------------------------------------------------------------

TEST_F(PractitionerLookupTest, APIModeReadsTheFHIRServer) {
    // The procedure lists three performers. The first has the code in lower case, the second has
    // no reference and is passed over, and the third matches by the second of its codes. The role
    // extension of PR-1 is a decoy too, and DR-8 stands behind the first performer of the report.
    serve({
        {"/procedure/ACC-1",
         {200, procedure({{{"operator"}, "Practitioner/PR-8"},  // lower case: not the operator
                          {{"Operator"}, ""},                   // the operator, but no reference
                          {{"Radiographer", "Operator"}, "Practitioner/PR-1"}})}},
        {"/Practitioner/PR-1",
         {200, practitionerDoc({{"http://example.org/fhir/StructureDefinition/role", "R"},
                                {"http://example.org/fhir/StructureDefinition/optional-1", "NIP-1"}})}},
        {"/diagnosticReport/ACC-1",
         {200, R"({"resourceType":"DiagnosticReport","performer":[{"reference":"Practitioner/DR-7"},)"
               R"({"reference":"Practitioner/DR-8"}]})"}},
        {"/Practitioner/DR-7", {200, practitionerDoc({{"optional-1", "KD-7"}}, "[]")}},
    });
    auto sync = apiHandler(fhir.baseURL());

    EXPECT_EQ(lookUp(*sync, Staff::NIP, "ACC-1").value_or("failed"), "NIP-1");
    EXPECT_EQ(lookUp(*sync, Staff::KdDokter, "ACC-1").value_or("failed"), "KD-7");
    EXPECT_EQ(lookUp(*sync, Staff::UserName, "ACC-1").value_or("failed"), "Sari Dewi Lestari");
    // The name lookup asks for the procedure and the practitioner again although the NIP lookup
    // has just read them: nothing is kept from one lookup to the next.
    EXPECT_THAT(requestedPaths(),
                ElementsAre("GET /procedure/ACC-1", "GET /Practitioner/PR-1", "GET /diagnosticReport/ACC-1",
                            "GET /Practitioner/DR-7", "GET /procedure/ACC-1", "GET /Practitioner/PR-1"));
    // No headers of ours: no authentication, no content negotiation.
    for (const auto& r : fhir.requests()) {
        for (const auto& h : r.headers) {
            // Host and Accept are the headers tolerated here; one more, such as Authorization,
            // would fail the test.
            EXPECT_THAT(h.name, ::testing::AnyOf("Host", "Accept")) << h.name << ": " << h.value;
        }
    }

    const std::string base = "http://127.0.0.1:" + std::to_string(fhir.port());
    // NIP and KdDokter share the line for a practitioner request, while the name lookup has its
    // own lines for the same steps.
    EXPECT_THAT(
        logs.messages(),
        ElementsAre(tavrin::logline::kFHIRProcedureRequested, tavrin::logline::kOperatorPractitionerFound,
                    tavrin::logline::kFHIRPractitionerRequested, tavrin::logline::kNIPFoundInFHIR,
                    tavrin::logline::kFHIRDiagnosticReportRequested, tavrin::logline::kPerformerPractitionerFound,
                    tavrin::logline::kFHIRPractitionerRequested, tavrin::logline::kKdDokterFoundInFHIR,
                    tavrin::logline::kFHIRProcedureRequestedForUser, tavrin::logline::kOperatorFoundForUser,
                    tavrin::logline::kFHIRPractitionerRequestedForUser, tavrin::logline::kUserNameFoundInFHIR));
    // The indexes follow the order of the messages just checked: 0 to 3 are the NIP lookup, 4 to 7
    // KdDokter and 8 to 11 the user name.
    const auto lines = logs.lines();
    EXPECT_EQ(lines[0]["url"], base + "/procedure/ACC-1");
    EXPECT_EQ(lines[1]["reference"], "Practitioner/PR-1");
    EXPECT_EQ(lines[2]["url"], base + "/Practitioner/PR-1");
    EXPECT_EQ(lines[3]["nip"], "NIP-1");
    EXPECT_EQ(lines[4]["url"], base + "/diagnosticReport/ACC-1");
    EXPECT_EQ(lines[5]["reference"], "Practitioner/DR-7");
    EXPECT_EQ(lines[7]["kd_dokter"], "KD-7");
    EXPECT_EQ(lines[11]["user_name"], "Sari Dewi Lestari");
    EXPECT_EQ(lines[11]["customer"], "torvalen_order");
}

// A base path must survive, and a slash at its end must not be doubled: both forms have to give
// /fhir/procedure/ACC-1.
TEST_F(PractitionerLookupTest, APIModeJoinsTheBaseWithOrWithoutItsSlash) {
    serve({
        {"/fhir/procedure/ACC-1", {200, procedure({{{"Operator"}, "Practitioner/PR-1"}})}},
        {"/fhir/Practitioner/PR-1", {200, practitionerDoc({{"optional-1", "NIP-1"}})}},
    });
    const std::string base = "http://127.0.0.1:" + std::to_string(fhir.port()) + "/fhir";
    EXPECT_EQ(lookUp(*apiHandler(base), Staff::NIP, "ACC-1").value_or("failed"), "NIP-1");
    EXPECT_EQ(lookUp(*apiHandler(base + "/"), Staff::NIP, "ACC-1").value_or("failed"), "NIP-1");
    EXPECT_THAT(requestedPaths(), ElementsAre("GET /fhir/procedure/ACC-1", "GET /fhir/Practitioner/PR-1",
                                              "GET /fhir/procedure/ACC-1", "GET /fhir/Practitioner/PR-1"));
}

TEST_F(PractitionerLookupTest, APIModeKeepsTheAccessionNumberInOneSegment) {
    auto sync = apiHandler(fhir.baseURL());
    // The lookup is expected to fail, as nothing is served for this exam; what counts is the
    // request. '/' becomes %2F, '?' %3F, '#' %23 and the space %20, so the number stays one path
    // segment.
    EXPECT_FALSE(lookUp(*sync, Staff::KdDokter, "A/1?x#y z"));
    EXPECT_THAT(requestedPaths(), ElementsAre("GET /diagnosticReport/A%2F1%3Fx%23y%20z"));
}

// Neither the exam's accession number nor a reference from a FHIR answer can
// make a lookup ask for another resource than the one it names.
TEST_F(PractitionerLookupTest, APIModeAsksOnlyForTheResourceNamed) {
    struct Case {
        const char* name;
        std::string accession;
        std::string reference;  // the report's performer
        std::vector<std::string> requests;
        std::string error;  // empty: the lookup got as far as the practitioner
    };
    // Reserved characters can be escaped, and those requests go out. "." and ".." cannot be helped
    // that way, because dots need no escaping and URL handling treats %2E like a dot; such a
    // segment is refused before a request is made.
    const Case cases[] = {
        {"accession number that is a step up",
         "..",
         "",
         {},
         R"(creating diagnostic report request: unusable path segment "..")"},
        {"accession number that is this level",
         ".",
         "",
         {},
         R"(creating diagnostic report request: unusable path segment ".")"},
        {"reference that climbs out",
         "ACC-1",
         "Practitioner/../diagnosticReport/ACC-2",
         {"GET /diagnosticReport/ACC-1", "GET /Practitioner/..%2FdiagnosticReport%2FACC-2"},
         ""},
        {"reference with a query",
         "ACC-1",
         "Practitioner/DR-7?_format=xml#x",
         {"GET /diagnosticReport/ACC-1", "GET /Practitioner/DR-7%3F_format%3Dxml%23x"},
         ""},
        {"reference with a space",
         "ACC-1",
         "Practitioner/DR 7",
         {"GET /diagnosticReport/ACC-1", "GET /Practitioner/DR%207"},
         ""},
        {"reference whose id is a step up",
         "ACC-1",
         "Practitioner/..",
         {"GET /diagnosticReport/ACC-1"},
         R"(creating practitioner request: unusable path segment "..")"},
        {"reference whose type is a step up",
         "ACC-1",
         "../Practitioner",
         {"GET /diagnosticReport/ACC-1"},
         R"(creating practitioner request: unusable path segment "..")"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new server for each case, so its list of requests starts empty.
        testing::FakeUpstream server;
        const std::string report = R"({"performer":[{"reference":")" + c.reference + R"("}]})";
        server.script([&](const http::Request& r) {
            // Serves the report alone. A lookup that goes on to a practitioner gets a 404,
            // whatever path it asks for.
            if (r.path == "/diagnosticReport/ACC-1") return http::Response::json(200, report);
            return http::Response::text(404, "unknown");
        });
        auto found = lookUp(*apiHandler(server.baseURL()), Staff::KdDokter, c.accession);
        ASSERT_FALSE(found);
        if (c.error.empty()) {
            // The 404 can only come from the second request, so this error proves that the
            // reference was accepted and escaped.
            EXPECT_THAT(found.error().message(), StartsWith("practitioner request failed with status 404"));
        } else {
            EXPECT_EQ(found.error().message(), c.error);
        }
        std::vector<std::string> sent;
        for (const auto& r : server.requests()) sent.push_back(r.method + " " + r.target);
        // The exact list matters, also when it is empty: a refused accession number must not cause
        // any request.
        EXPECT_EQ(sent, c.requests);
    }
}

// Each answer of the server goes wrong in turn, from the first document to the practitioner's
// fields. An operator without a reference is passed over, but an empty first performer, an empty
// first matching extension or an empty first name ends the lookup, even when a later entry has a
// value.
TEST_F(PractitionerLookupTest, APIModeFailures) {
    // A complete procedure and a complete report, used where a case is meant to fail at a later
    // step.
    const std::string op = procedure({{{"Operator"}, "Practitioner/PR-1"}});
    const std::string report = R"({"performer":[{"reference":"Practitioner/DR-7"}]})";
    using Pages = std::map<std::string, std::pair<unsigned, std::string>>;
    struct Case {
        const char* name;
        Staff lookup;
        Pages pages;
        std::string error;  // exact, or a prefix when it ends in ": "
        // Shows where the lookup stopped: 1 at the procedure or report, 2 after the practitioner
        // was asked for as well.
        std::size_t requests;
    };
    // The step is named in the message, and a failed status is followed by the body of the answer.
    // Only 200 passes: a 201 with a perfectly good procedure is still an error. An extension
    // matches when its URL is "optional-1" or ends in "/optional-1", so "x/optional-1" counts and
    // "optional-2" does not.
    const std::vector<Case> cases = {
        {"procedure missing",
         Staff::NIP,
         {{"/procedure/ACC-1", {404, R"({"issue":"gone"})"}}},
         R"(procedure request failed with status 404: {"issue":"gone"})",
         1},
        {"procedure missing for the name",
         Staff::UserName,
         {{"/procedure/ACC-1", {404, "gone"}}},
         "procedure request failed with status 404: gone",
         1},
        {"report missing",
         Staff::KdDokter,
         {{"/diagnosticReport/ACC-1", {410, "gone"}}},
         "diagnostic report request failed with status 410: gone",
         1},
        {"procedure answered 201",
         Staff::NIP,
         {{"/procedure/ACC-1", {201, op}}},
         "procedure request failed with status 201: " + op,
         1},
        {"procedure not JSON", Staff::NIP, {{"/procedure/ACC-1", {200, "<html>"}}}, "parsing procedure JSON: ", 1},
        {"procedure of the wrong shape",
         Staff::UserName,
         {{"/procedure/ACC-1", {200, R"({"performer":"PR-1"})"}}},
         "parsing procedure JSON: ",
         1},
        {"report not JSON",
         Staff::KdDokter,
         {{"/diagnosticReport/ACC-1", {200, "{"}}},
         "parsing diagnostic report JSON: ",
         1},
        {"only a lower-case operator",
         Staff::NIP,
         {{"/procedure/ACC-1", {200, procedure({{{"operator"}, "Practitioner/PR-1"}})}}},
         "operator practitioner not found in procedure",
         1},
        {"operator without reference",
         Staff::UserName,
         {{"/procedure/ACC-1", {200, procedure({{{"Operator"}, ""}, {{"Reader"}, "Practitioner/PR-1"}})}}},
         "operator practitioner not found in procedure",
         1},
        {"report without performer",
         Staff::KdDokter,
         {{"/diagnosticReport/ACC-1", {200, R"({"performer":[]})"}}},
         "no performer found in diagnostic report",
         1},
        {"first performer without reference",
         Staff::KdDokter,
         {{"/diagnosticReport/ACC-1", {200, R"({"performer":[{"reference":""},{"reference":"Practitioner/DR-7"}]})"}}},
         "performer reference is empty",
         1},
        {"practitioner failing",
         Staff::NIP,
         {{"/procedure/ACC-1", {200, op}}, {"/Practitioner/PR-1", {500, "boom"}}},
         "practitioner request failed with status 500: boom",
         2},
        {"practitioner not JSON",
         Staff::KdDokter,
         {{"/diagnosticReport/ACC-1", {200, report}}, {"/Practitioner/DR-7", {200, "nope"}}},
         "parsing practitioner JSON: ",
         2},
        {"practitioner reference that would step up a level",
         Staff::NIP,
         {{"/procedure/ACC-1", {200, procedure({{{"Operator"}, "Practitioner/.."}})}}},
         R"(creating practitioner request: unusable path segment "..")",
         1},
        {"first matching extension empty",
         Staff::NIP,
         {{"/procedure/ACC-1", {200, op}},
          {"/Practitioner/PR-1", {200, practitionerDoc({{"x/optional-1", ""}, {"optional-1", "NIP-2"}})}}},
         "NIP (optional-1 extension) not found in practitioner",
         2},
        {"no matching extension",
         Staff::KdDokter,
         {{"/diagnosticReport/ACC-1", {200, report}},
          {"/Practitioner/DR-7", {200, practitionerDoc({{"optional-2", "KD"}})}}},
         "KdDokter (optional-1 extension) not found in practitioner",
         2},
        {"practitioner without name",
         Staff::UserName,
         {{"/procedure/ACC-1", {200, op}}, {"/Practitioner/PR-1", {200, practitionerDoc({}, "[]")}}},
         "no name found in practitioner",
         2},
        {"first name empty",
         Staff::UserName,
         {{"/procedure/ACC-1", {200, op}},
          {"/Practitioner/PR-1", {200, practitionerDoc({}, R"([{"use":"official"},{"given":["B"]}])")}}},
         "no given or family name found in practitioner",
         2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::FakeUpstream server;
        // Paths a case does not list get a 404, so an unplanned request changes the error text and
        // cannot go unnoticed.
        server.script([pages = c.pages](const http::Request& r) {
            const auto found = pages.find(r.path);
            if (found == pages.end()) return http::Response::text(404, "unknown " + r.path);
            return http::Response::json(found->second.first, found->second.second);
        });
        auto found = lookUp(*apiHandler(server.baseURL()), c.lookup, "ACC-1");
        ASSERT_FALSE(found) << *found;
        if (c.error.ends_with(": ")) {
            EXPECT_THAT(found.error().message(), StartsWith(c.error));
            // The prefix alone is not enough; the parser's reason must follow it.
            EXPECT_GT(found.error().message().size(), c.error.size());
        } else {
            EXPECT_EQ(found.error().message(), c.error);
        }
        EXPECT_EQ(server.requests().size(), c.requests);
    }
}

TEST_F(PractitionerLookupTest, APIModeWithoutAUsableAddress) {
    // Three stages of failure: an empty address is refused as not configured, a host with a space
    // fails while the request is being built, and a port where nothing answers fails in the
    // exchange. The procedure and the report each name their own step.
    const std::vector<std::tuple<PractitionerLookupSettings, Staff, std::string>> cases = {
        {{"api", ""}, Staff::NIP, "fhir_url not configured"},
        {{"api", ""}, Staff::KdDokter, "fhir_url not configured"},
        {{"api", ""}, Staff::UserName, "fhir_url not configured"},
        {{"api", "http://bad host/"}, Staff::NIP, "creating procedure request: "},
        {{"api", "http://bad host/"}, Staff::KdDokter, "creating diagnostic report request: "},
        {{"api", "http://127.0.0.1:1"}, Staff::UserName, "fetching procedure: "},
        {{"api", "http://127.0.0.1:1"}, Staff::KdDokter, "fetching diagnostic report: "},
    };
    for (const auto& [settings, lookup, error] : cases) {
        auto found = lookUp(*handler(settings), lookup, "ACC-1");
        ASSERT_FALSE(found) << error;
        // What follows the prefix comes from the URL or network layer, so it is not compared.
        if (error.ends_with(": ")) {
            EXPECT_THAT(found.error().message(), StartsWith(error));
        } else {
            EXPECT_EQ(found.error().message(), error);
        }
    }
}

}  // namespace
}  // namespace tavrin::custom
