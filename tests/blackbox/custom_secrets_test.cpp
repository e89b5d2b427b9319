// The built tavrinmiddle-custom, configured with secrets full of URL and JSON
// delimiters, driven through its failure paths: a database address that is
// misspelt or refused, a HIS database address that is malformed or
// unreachable, a verification call that cannot be delivered. No secret, nor
// a piece of one, may show anywhere in what it writes.

#include <signal.h>

#include <functional>
#include <map>
#include <optional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "custom/log_lines.hpp"
#include "tests/support/fake_upstream.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/leaks.hpp"
#include "tests/support/pg_database.hpp"
#include "tests/support/programs.hpp"

namespace tavrin {
namespace {

using namespace std::chrono_literals;
using testing::percentEncoded;
using Env = std::map<std::string, std::string>;

const std::string kDatabasePassword = R"(Db"Pa\ss/w?rd#1%zz@x:y)";
const std::string kQuotedPassword = R"(Qu0ted Pa55 'it' "w\d")";
const std::string kHISPassword = R"(H1s"\/?#%@:pw)";
const std::string kVerifyKey = R"(V3rify"\/?#%@:k)";
const std::string kVerifyPassword = R"(V3rPw"\/?#%@:p)";
const std::string kFHIRPassword = R"(Fh1r"\/?#%@:p)";

// A connection string of the test server with a password (which the server,
// trusting local connections, does not ask for).
std::string withPassword(const std::string& url, const std::string& password) {
    const auto at = url.find('@');
    return url.substr(0, at) + ":" + percentEncoded(password) + url.substr(at);
}

// `password` as a quoted key=value value: backslashes and quotes escaped.
std::string quotedValue(const std::string& password) {
    std::string out = "'";
    for (const char c : password) {
        if (c == '\'' || c == '\\') out += '\\';
        out += c;
    }
    return out + "'";
}

TEST(SyncServiceSecrets, NoConfiguredSecretShowsWhateverFails) {
    TAVRIN_REQUIRE_PG();
    testing::TestDatabase db;
    const std::string closed = std::to_string(testing::freePort());
    // The verification service sends the call on to where nothing listens:
    // the key reaches it, and the failure quotes the configured address.
    testing::FakeUpstream verifier;
    verifier.script([&closed](const http::Request&) {
        return http::Response{307, "", "", {{"Location", "http://127.0.0.1:" + closed + "/verify"}}};
    });
    const std::string database = withPassword(db.plainURL(), kDatabasePassword);
    const std::string fhir = "http://fhir:" + percentEncoded(kFHIRPassword) + "@127.0.0.1:" + closed + "/fhir/";
    const Env hisOrders = {
        {"DB_HOST", database}, {"EXAMORDER_SYNC", "true"}, {"TORVALEN_ORDER", "true"}, {"FHIR_URL", fhir}};

    const struct Case {
        const char* name;
        Env env;
        std::string lastMessage;  // the line that shows the failure path was taken
        std::function<void()> drive = [] {};
    } cases[] = {
        {"database address misspelt",
         {{"DB_HOST", "postgresql://mw:" + kDatabasePassword + "@127.0.0.1:" + closed + "/middleware"}},
         tavrin::logline::kInitialConnectionFailed},
        {"database refuses a quoted key=value password",
         {{"DB_HOST",
           "host=127.0.0.1 port=" + closed + " user=mw connect_timeout=1 password=" + quotedValue(kQuotedPassword)}},
         tavrin::logline::kInitialConnectionFailed},
        {"HIS address malformed", Env(hisOrders), tavrin::logline::kSyncManagerNotBuilt},
        {"HIS URL malformed", Env(hisOrders), tavrin::logline::kSyncManagerNotBuilt},
        {"HIS database unreachable", Env(hisOrders), tavrin::logline::kSyncManagerNotBuilt},
        {"verification cannot be delivered",
         {{"DB_HOST", database},
          {"EXAMREPORT_SYNC", "true"},
          {"SYNC_INTERVAL", "200ms"},
          {"RAVELO_REPORT", "true"},
          {"RAVELO_RETRY_ATTEMPTS", "1"},
          {"RAVELO_REPORT_X_API_KEY", kVerifyKey},
          {"RAVELO_REPORT_VERIFY_URL", "http://ver:" + percentEncoded(kVerifyPassword) +
                                           "@127.0.0.1:" + std::to_string(verifier.port()) + "/verify"}},
         tavrin::logline::kSyncAttemptsExhausted,
         [&db] {
             db.sql(
                 "INSERT INTO middleware.examorder (patient_id, order_control, modality, accession_number) "
                 "VALUES ('P', 'NW', 'CR', 'ACC-1')");
             db.sql("INSERT INTO middleware.\"diagnosticReport\" (id, performer) VALUES ('ACC-1', 'DR-1')");
             db.sql(
                 "INSERT INTO middleware.examreport (accession_number, confirm_date_time, report, report_status, "
                 "issuer) VALUES ('ACC-1', '2024-03-09', 'r', 'C', 'P')");
         }},
    };
    const std::map<std::string, std::string> hisAddresses = {
        {"HIS address malformed", "his:" + kHISPassword + "@tcp(127.0.0.1:99999)/his"},
        {"HIS URL malformed", "mysql://his:" + kHISPassword + "@127.0.0.1:port/his?bogus=1"},
        {"HIS database unreachable",
         "mysql://his:" + percentEncoded(kHISPassword) + "@127.0.0.1:" + closed + "/his?timeout=2s"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Env env = c.env;
        env["HEALTH_SERVER_PORT"] = std::to_string(testing::freePort());
        env["LOG_LEVEL"] = "debug";
        if (const auto his = hisAddresses.find(c.name); his != hisAddresses.end()) env["DB_TORVALEN"] = his->second;
        testing::RunningProgram program(TAVRINMIDDLE_CUSTOM_BIN, env);
        c.drive();
        EXPECT_TRUE(program.process->waitForMessage(c.lastMessage, 30s))
            << program.process->stdoutText() << program.process->stderrText();
        program.process->signal(SIGTERM);
        EXPECT_TRUE(program.process->waitExit(20s));

        const std::string output = program.process->stdoutText() + program.process->stderrText();
        EXPECT_NO_FATAL_FAILURE(program.process->logLines()) << "every line is still JSON";
        for (const std::string& secret :
             {kDatabasePassword, kQuotedPassword, kHISPassword, kVerifyKey, kVerifyPassword, kFHIRPassword}) {
            EXPECT_THAT(testing::leaks(output, secret), ::testing::IsEmpty()) << secret << "\n" << output;
        }
    }
    // The key did reach the verification service: it was in play.
    ASSERT_FALSE(verifier.requests().empty());
    EXPECT_EQ(verifier.requests().front().header("x-api-key"), kVerifyKey);
}

}  // namespace
}  // namespace tavrin
