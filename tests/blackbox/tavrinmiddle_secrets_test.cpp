// The built tavrinmiddle, configured with secrets full of URL and JSON
// delimiters, driven through its failure paths: a database that is
// unreachable, misspelt or up, HIS clients with wrong keys, a PostgREST and
// peers that refuse or cannot be reached. No secret, nor a piece of one, may
// show anywhere in what it writes.

#include <signal.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "standard/log_lines.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/fake_upstream.hpp"
#include "tests/support/fhir_server.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/leaks.hpp"
#include "tests/support/pg_database.hpp"
#include "tests/support/programs.hpp"

namespace tavrin {
namespace {

using namespace std::chrono_literals;
using testing::percentEncoded;

// Each value mixes characters that separate the parts of a URL with a double quote, which JSON has
// to escape. Code that cuts a URL at the wrong delimiter, or masks only one spelling of a value,
// would leave a piece behind for the search at the end to find. The values begin differently, so a
// hit points to the setting it came from.
const std::string kDatabasePassword = R"(Db"Pa\ss/w?rd#1%zz@x:y)";
// Neither "%qq" here nor "%zz" in the database password is a hexadecimal escape, so the raw text
// is malformed inside a URL. The two misspelt cases put these passwords in unencoded.
const std::string kListenPassword = R"(L1st"en/w?rd#2%qq@x:y)";
const std::string kSecretXKey = R"(Xk3y"\/?#%@:!)";
const std::string kSecretAnonKey = R"(An0n"\&=?#%@)";
const std::string kRestPassword = R"(R3st"\/?#%@:p)";
const std::string kFHIRPassword = R"(Fh1r"\/?#%@:p)";
const std::string kPACSPassword = R"(P4cs"\/?#%@:p)";
// Unquoted in a key=value connection string, so libpq reads its words apart.
const std::string kSpacedPassword = "Sp4cedPw Tw0Piece Thr33Piece";

// "http://<user>:<password>@127.0.0.1:<port>/<path>", the password encoded.
std::string withCredentials(const std::string& user, const std::string& password, unsigned short port,
                            const std::string& path) {
    // Only the password is encoded, so user and path must already be fit for a URL. The path is
    // given without its leading slash, and an empty one leaves the URL ending in "/" after the
    // port.
    return "http://" + user + ":" + percentEncoded(password) + "@127.0.0.1:" + std::to_string(port) + "/" + path;
}

// A connection string of the test server with a password (which the server,
// trusting local connections, does not ask for).
std::string withPassword(const std::string& url, const std::string& password) {
    const auto at = url.find('@');
    return url.substr(0, at) + ":" + percentEncoded(password) + url.substr(at);
}

// Each case starts its own program, sends the same requests, triggers the failure, waits for the
// log line that proves it happened, stops the program and only then searches all its output for
// the secrets.
TEST(TavrinmiddleSecrets, NoConfiguredSecretShowsWhateverFails) {
    TAVRIN_REQUIRE_PG();
    TAVRIN_REQUIRE_FHIR_SERVER();
    testing::TestDatabase db;
    testing::FHIRServer fhir;
    testing::FakeUpstream refusing;  // PostgREST and PACS that refuse the keys they get
    // One server plays both roles in the fourth case, so the same 401 meets the PostgREST client
    // and the PACS client.
    refusing.answer(401, R"({"message":"JWT invalid"})");
    // The test opens no listener on this port, so connections to it are refused instead of
    // hanging.
    const unsigned short closed = testing::freePort();
    const std::string unreachable = "127.0.0.1:" + std::to_string(closed);

    // One row per setup. The last two members have defaults: a row without drive does nothing
    // extra, and one without listenURL leaves DB_LISTEN_HOST as the standard environment has it.
    // The last row passes an empty function only to reach listenURL.
    const struct Case {
        const char* name;
        std::string databaseURL;
        std::string postgrestURL;
        std::string fhirURL;
        std::string pacsURL;
        std::string waitFor;  // a line that shows the failure path was taken
        std::function<void()> drive = [] {};
        std::string listenURL = {};
    } cases[] = {
        {"database refuses, peers unreachable",
         "postgresql://mw:" + percentEncoded(kDatabasePassword) + "@" + unreachable + "/middleware?connect_timeout=1",
         withCredentials("rest", kRestPassword, closed, ""), withCredentials("fhir", kFHIRPassword, closed, "fhir/"),
         withCredentials("pacs", kPACSPassword, closed, "pacs/patients"), tavrin::logline::kNotifierConnectionFailed},
        {"database address misspelt", "postgresql://mw:" + kDatabasePassword + "@" + unreachable + "/middleware",
         withCredentials("rest", kRestPassword, closed, ""), withCredentials("fhir", kFHIRPassword, closed, "fhir/"),
         withCredentials("pacs", kPACSPassword, closed, "pacs/patients"), tavrin::logline::kNotifierConnectionFailed},
        {"key=value connection string with an unquoted spaced password",
         "host=127.0.0.1 port=" + std::to_string(closed) + " user=mw connect_timeout=1 password=" + kSpacedPassword,
         withCredentials("rest", kRestPassword, closed, ""), withCredentials("fhir", kFHIRPassword, closed, "fhir/"),
         withCredentials("pacs", kPACSPassword, closed, "pacs/patients"), tavrin::logline::kNotifierConnectionFailed},
        {"database up, PostgREST and PACS refuse the keys", withPassword(db.url(), kDatabasePassword),
         withCredentials("rest", kRestPassword, refusing.port(), ""),
         withCredentials("fhir", kFHIRPassword, fhir.port(), "fhir/"),
         withCredentials("pacs", kPACSPassword, refusing.port(), "pacs/patients"),
         tavrin::logline::kPACSPatientNotWritten,
         [&db] {
             // The order goes straight into the table because PostgREST refuses every request in
             // this case, so POST /order could not store it. The row gives the program a patient
             // to send on, and the refusal by PACS produces the awaited line.
             db.sql(
                 "INSERT INTO middleware.examorder (patient_id, patient_name, order_control, accession_number, "
                 "study_name, modality, order_datetime, issuer) VALUES ('MRN-1', 'Siti', 'NW', 'ACC-1', "
                 "'CT Thorax', 'CT', '2024-03-09 10:00:00', 'H')");
         }},
        {"database up, the listener's own address misspelt", withPassword(db.url(), kDatabasePassword),
         withCredentials("rest", kRestPassword, closed, ""), withCredentials("fhir", kFHIRPassword, closed, "fhir/"),
         withCredentials("pacs", kPACSPassword, closed, "pacs/patients"), tavrin::logline::kListenerFailed, [] {},
         "postgresql://mw:" + kListenPassword + "@" + unreachable + "/middleware"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const unsigned short port = testing::freePort();
        auto env = testing::standardEnv(port);
        // Debug lines are then written too, so they are searched along with the rest.
        env["LOG_LEVEL"] = "debug";
        env["DB_HOST"] = c.databaseURL;
        if (!c.listenURL.empty()) env["DB_LISTEN_HOST"] = c.listenURL;
        env["POSTGREST_URL"] = c.postgrestURL;
        env["POSTGREST_ANONKEY"] = kSecretAnonKey;
        // This replaces the standard key, so valid requests pair kTestXID with kSecretXKey.
        env["X_KEY"] = kSecretXKey;
        env["FHIR_URL"] = c.fhirURL;
        env["DCM4CHEE_PATIENTS_URL"] = c.pacsURL;
        testing::RunningProgram program(TAVRINMIDDLE_BIN, env);
        // The listener has to open in every case, even where the database address cannot be used;
        // the requests below depend on it.
        ASSERT_TRUE(testing::waitForPort(port)) << program.process->stdoutText();

        // Wrong keys, then the right one on every route that reaches PostgREST.
        const auto status = [port](const char* method, const char* target, const testing::HeaderList& headers,
                                   const std::string& body = {}) {
            // Zero stands for no reply at all, so the comparisons with 0 below accept whatever
            // status came back.
            const auto reply = testing::request(port, method, target, headers, body);
            return reply ? reply->status : 0;
        };
        const testing::HeaderList good = {{"x-id", testing::kTestXID}, {"x-key", kSecretXKey}};
        // The wrong key is the real one with a character added, so a log of the rejected value
        // would contain the whole secret. The next request sends the real key under a wrong id for
        // the same reason.
        EXPECT_EQ(status("GET", "/order?acc=1", {{"x-id", testing::kTestXID}, {"x-key", kSecretXKey + "!"}}), 401);
        EXPECT_EQ(status("GET", "/order?acc=1", {{"x-id", "other"}, {"x-key", kSecretXKey}}), 401);
        const nlohmann::json order = {{"PatientID", "P-001"},       {"PatientName", "Siti"},    {"OrderControl", "NW"},
                                      {"AccessionNumber", "ACC-9"}, {"StudyName", "CT Thorax"}, {"Modality", "CT"}};
        // Which of the two comes back depends on the case: PostgREST refuses with 401 in one of
        // them and cannot be reached in the others.
        EXPECT_THAT(status("POST", "/order", good, order.dump()), ::testing::AnyOf(401, 502));
        EXPECT_NE(status("GET", "/order?acc=ACC-9", good), 0);
        EXPECT_NE(status("GET", "/report?acc=ACC-9", good), 0);

        c.drive();
        // Without this wait, a program that never got as far as the failure would pass the search
        // for lack of output.
        EXPECT_TRUE(program.process->waitForMessage(c.waitFor, 20s)) << program.process->stdoutText();
        program.process->signal(SIGTERM);
        // Any exit status will do here. The program must have ended before its output is read, so
        // that lines written while stopping are included.
        EXPECT_TRUE(program.process->waitExit(20s));

        const std::string output = program.process->stdoutText() + program.process->stderrText();
        EXPECT_NO_FATAL_FAILURE(program.process->logLines()) << "every line is still JSON";
        // The list is the same for each case, including secrets the case did not configure, so a
        // new secret constant has to be added here to be searched for.
        for (const std::string& secret : {kDatabasePassword, kListenPassword, kSecretXKey, kSecretAnonKey,
                                          kRestPassword, kFHIRPassword, kPACSPassword, kSpacedPassword}) {
            EXPECT_THAT(testing::leaks(output, secret), ::testing::IsEmpty()) << secret << "\n" << output;
        }
    }
}

}  // namespace
}  // namespace tavrin
