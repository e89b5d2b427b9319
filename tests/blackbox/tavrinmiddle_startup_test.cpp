// The built tavrinmiddle program, started in a folder of its own with a
// config.env and an environment of the test's making.

#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/log_lines.hpp"
#include "standard/log_lines.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/process.hpp"
#include "tests/support/programs.hpp"
#include "tests/support/temp_dir.hpp"

namespace tavrin {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::HeaderList;
using testing::keysOf;
using testing::request;
using testing::TempDir;
using JSON = nlohmann::ordered_json;

using testing::kTestAnonKey;
using testing::kTestXID;
using testing::kTestXKey;

constexpr const char* kXID = kTestXID;
constexpr const char* kXKey = kTestXKey;
constexpr const char* kAnonKey = kTestAnonKey;

// These match what standardEnv configures, so they open the gateway of a program whose X_ID and
// X_KEY were left alone.
const HeaderList kGoodCredentials = {{"x-id", kXID}, {"x-key", kXKey}};

// Tests take this map and change or erase single entries. It gives the API and the health server
// the same port, so a program started from it unchanged runs in integrated mode.
std::map<std::string, std::string> baseEnv(unsigned short apiPort) { return testing::standardEnv(apiPort); }

// Starts the binary with a config.env that exists even when configEnv is empty, since the program
// exits when the file is missing. The test of fatal problems needs a folder without the file and
// therefore uses ChildProcess directly.
struct GatewayProgram : testing::RunningProgram {
    explicit GatewayProgram(const std::map<std::string, std::string>& env, const std::string& configEnv = "")
        : RunningProgram(TAVRINMIDDLE_BIN, env, configEnv) {}
};

// A line without "msg" yields an empty string instead of an exception, so searches can run over
// any log line.
std::string messageOf(const JSON& line) { return line.value("msg", ""); }

// A fatal problem must give status 1, one JSON line on stdout and nothing on stderr. The single
// line also shows that the program stops before it announces its start.
TEST(TavrinmiddleStartup, FatalConfigurationProblemsExitWithStatusOne) {
    const unsigned short port = testing::freePort();
    auto missing = baseEnv(port);
    // A value of nothing but spaces counts as missing, just like the two erased ones. The expected
    // message lists all three together, so the check may not stop at the first.
    missing["X_ID"] = "   ";
    missing.erase("FHIR_URL");
    missing.erase("POSTGREST_URL");
    auto badSchema = baseEnv(port);
    // The first character that does not belong in a plain name is the ';' after "middleware", and
    // the expected error names that character only, not the whole value.
    badSchema["DB_SCHEMA"] = "middleware;DROP TABLE examorder";
    struct Case {
        const char* name;
        std::map<std::string, std::string> env;
        std::optional<std::string> configEnv;  // nullopt: no file at all
        std::string msg;
        std::string error;
    };
    const Case cases[] = {
        {"no config.env", baseEnv(port), std::nullopt, tavrin::logline::kEnvFileNotLoaded,
         "open config.env: No such file or directory"},
        {"malformed config.env", baseEnv(port), "A=\"unterminated\n", tavrin::logline::kEnvFileNotLoaded,
         "config.env:1: unterminated double-quoted value"},
        {"missing settings", missing, "", tavrin::logline::kConfigNotLoaded,
         "missing environment variables: POSTGREST_URL, X_ID, FHIR_URL"},
        {"schema that is not a plain name", badSchema, "", tavrin::logline::kConfigNotLoaded,
         "invalid DB_SCHEMA: invalid character ';'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        // An empty string still creates a file, and an empty file loads without error. That is how
        // the last two cases get past the file and on to the check of the settings.
        if (c.configEnv) dir.write("config.env", *c.configEnv);
        // The program looks for config.env in its working directory, so each case runs in a new
        // folder where no earlier file can be found.
        ChildProcess program(TAVRINMIDDLE_BIN, dir.path(), c.env);
        ASSERT_EQ(program.waitExit(10s), 1);
        const auto lines = program.logLines();
        ASSERT_EQ(lines.size(), 1u) << program.stdoutText();
        // JSON is the ordered variant here, so the comparison covers the order of the keys as well
        // as their names.
        EXPECT_EQ(keysOf(lines[0]), (std::vector<std::string>{"time", "level", "msg", "error"}));
        EXPECT_EQ(lines[0]["level"], "ERROR");
        EXPECT_EQ(lines[0]["msg"], c.msg);
        EXPECT_EQ(lines[0]["error"], c.error);
        EXPECT_EQ(program.stderrText(), "");
    }
}

TEST(TavrinmiddleStartup, ConfigEnvFillsInButNeverOverridesTheEnvironment) {
    const unsigned short port = testing::freePort();
    auto env = baseEnv(port);
    env.erase("X_KEY");        // comes from the file only
    env["X_ID"] = "from-env";  // the file's value must lose
    // The two lines also use different forms the file may take: a plain assignment, and "export"
    // with a colon, a quoted value and a trailing comment.
    GatewayProgram program(env, "X_ID=from-file\nexport X_KEY: \"key-from-file\"  # the HIS key\n");
    ASSERT_TRUE(testing::waitForPort(port));

    // Both requests carry the key from the file and differ only in the id. The 200 shows that the
    // file supplied the missing key, and the 401 that its X_ID did not replace the one in the
    // environment.
    auto fromEnv = request(port, "GET", "/health", {{"x-id", "from-env"}, {"x-key", "key-from-file"}});
    auto fromFile = request(port, "GET", "/health", {{"x-id", "from-file"}, {"x-key", "key-from-file"}});
    ASSERT_TRUE(fromEnv && fromFile);
    EXPECT_EQ(fromEnv->status, 200);
    EXPECT_EQ(fromFile->status, 401);
}

// With equal ports there is no second listener: the start line says so, no health server line
// follows, and the health routes ask for credentials.
TEST(TavrinmiddleStartup, IntegratedHealthModeWhenThePortsAgree) {
    const unsigned short port = testing::freePort();
    GatewayProgram program(baseEnv(port));
    const auto start = program.process->waitForMessage(tavrin::logline::kApplicationStarting);
    ASSERT_TRUE(start);
    EXPECT_EQ(keysOf(*start), (std::vector<std::string>{"time", "level", "msg", "version", "api_port", "health_mode",
                                                        "health_endpoints"}));
    EXPECT_EQ((*start)["version"], "v2.0.7");
    // The port is logged as a string, not a number.
    EXPECT_EQ((*start)["api_port"], std::to_string(port));
    EXPECT_EQ((*start)["health_mode"], "integrated");
    EXPECT_EQ((*start)["health_endpoints"], "available on API_PORT only");
    ASSERT_TRUE(testing::waitForPort(port));
    // An absent line can only be shown by waiting a while. The API port already answers at this
    // point, so start-up is well under way when the 300 ms begin.
    EXPECT_FALSE(program.process->waitForMessage(tavrin::logline::kHealthServerStarting, 300ms));

    // The only health routes are the gateway's, behind authentication.
    EXPECT_EQ(request(port, "GET", "/health")->status, 401);
    // The same routes work once credentials are sent.
    EXPECT_EQ(request(port, "GET", "/ready", kGoodCredentials)->body, R"({"status":"ready"})");
}

TEST(TavrinmiddleStartup, DefaultPortsAndSeparateModeAnnounceThemselves) {
    // Only the announcement is checked: port 8080 may be taken on this host.
    const unsigned short apiPort = testing::freePort();
    auto defaults = baseEnv(apiPort);
    // With both settings gone, each falls back to 8080. Equal ports mean integrated mode, as if
    // the same number had been set twice.
    defaults.erase("API_PORT");
    defaults.erase("HEALTH_SERVER_PORT");
    GatewayProgram integrated(defaults);
    auto line = integrated.process->waitForMessage(tavrin::logline::kApplicationStarting);
    ASSERT_TRUE(line);
    EXPECT_EQ((*line)["api_port"], "8080");
    EXPECT_EQ((*line)["health_mode"], "integrated");

    auto healthDefault = baseEnv(apiPort);
    // Now only the health port falls back to 8080 while the API port keeps its own number. The two
    // differ, which selects separate mode and adds health_server_port to the start line.
    healthDefault.erase("HEALTH_SERVER_PORT");
    GatewayProgram separate(healthDefault);
    line = separate.process->waitForMessage(tavrin::logline::kApplicationStarting);
    ASSERT_TRUE(line);
    EXPECT_EQ(keysOf(*line), (std::vector<std::string>{"time", "level", "msg", "version", "api_port",
                                                       "health_server_port", "health_mode", "health_endpoints"}));
    EXPECT_EQ((*line)["api_port"], std::to_string(apiPort));
    EXPECT_EQ((*line)["health_server_port"], "8080");
    EXPECT_EQ((*line)["health_mode"], "separate");
    EXPECT_EQ((*line)["health_endpoints"], "available on both API_PORT and HEALTH_SERVER_PORT");
}

// No request to the health port here carries credentials. The last check sends the same bare
// request to the API port and must get 401, so opening the second listener does not loosen the
// first.
TEST(TavrinmiddleStartup, SeparateHealthListenerIsOpenToAll) {
    const unsigned short apiPort = testing::freePort();
    const unsigned short healthPort = testing::freePort();
    auto env = baseEnv(apiPort);
    env["HEALTH_SERVER_PORT"] = std::to_string(healthPort);
    GatewayProgram program(env);
    // Each listener opens on its own, so one port answering says nothing about the other.
    ASSERT_TRUE(testing::waitForPort(healthPort));
    ASSERT_TRUE(testing::waitForPort(apiPort));
    const auto started = program.process->waitForMessage(tavrin::logline::kHealthServerStarting);
    ASSERT_TRUE(started);
    EXPECT_EQ((*started)["port"], std::to_string(healthPort));

    struct Case {
        const char* method;
        const char* path;
        int status;
        const char* body;
    };
    // Case and a trailing slash do not matter in a path, so "/Ready/" is answered like "/ready".
    // The answers differ from the gateway's: HEAD on /health gives 200 here but 405 there, and an
    // unknown path gives 404 here but 204 there.
    const Case cases[] = {
        {"GET", "/health", 200, R"({"status":"healthy"})"},
        {"GET", "/ready", 200, R"({"status":"ready"})"},
        {"GET", "/Ready/", 200, R"({"status":"ready"})"},
        {"HEAD", "/health", 200, ""},
        {"POST", "/ready", 404, "Not Found"},
        {"GET", "/other", 404, "Not Found"},
    };
    for (const Case& c : cases) {
        auto reply = request(healthPort, c.method, c.path);
        ASSERT_TRUE(reply) << c.method << ' ' << c.path;
        EXPECT_EQ(reply->status, c.status) << c.method << ' ' << c.path;
        EXPECT_EQ(reply->body, c.body) << c.method << ' ' << c.path;
    }
    EXPECT_EQ(request(healthPort, "GET", "/health")->header("Content-Type"), "application/json");
    EXPECT_EQ(request(apiPort, "GET", "/health")->status, 401);  // the gateway's copy still needs credentials
}

// Both listeners of the program apply the client limits from its settings.
TEST(TavrinmiddleStartup, SilentClientsAreCutAtTheHeadTimeOutOnBothListeners) {
    const unsigned short apiPort = testing::freePort();
    const unsigned short healthPort = testing::freePort();
    auto env = baseEnv(apiPort);
    env["HEALTH_SERVER_PORT"] = std::to_string(healthPort);
    // Kept far below the 5 s that the client waits, so that a connection which is never cut shows
    // up as a failure and a cut one ends the test quickly.
    env["HTTP_HEAD_TIMEOUT"] = "300ms";
    GatewayProgram program(env);
    ASSERT_TRUE(testing::waitForPort(healthPort));
    ASSERT_TRUE(testing::waitForPort(apiPort));
    for (const unsigned short port : {apiPort, healthPort}) {
        testing::RawConnection silent(port);
        // The text stops inside the path with no line end, so the server never has a complete head
        // to answer.
        ASSERT_TRUE(silent.send("GET /hea"));
        EXPECT_FALSE(silent.readUntil("\n", 5s)) << "port " << port << " kept a head that never finished";
    }
    // The log needs to show at least one such line; the loop above is what checks each listener.
    EXPECT_TRUE(program.process->waitForMessage(tavrin::logline::kSlowClientDisconnected));
}

// Losing the health port is not fatal, in contrast to losing the API port in the next test: the
// error is logged, the gateway still answers and the program keeps running.
TEST(TavrinmiddleStartup, TakenHealthPortIsLoggedAndTheGatewayGoesOn) {
    testing::PortBlocker taken;
    const unsigned short apiPort = testing::freePort();
    auto env = baseEnv(apiPort);
    env["HEALTH_SERVER_PORT"] = std::to_string(taken.port());
    GatewayProgram program(env);
    const auto failed = program.process->waitForMessage(tavrin::logline::kHealthServerFailed);
    ASSERT_TRUE(failed);
    // Only the end of the text is compared, because the address before it contains a port that
    // changes from run to run.
    EXPECT_THAT(failed->value("error", ""), ::testing::HasSubstr(": bind: Address already in use"));
    ASSERT_TRUE(testing::waitForPort(apiPort));
    EXPECT_EQ(request(apiPort, "GET", "/health", kGoodCredentials)->status, 200);
    // No exit status within 100 ms means that the program is still running.
    EXPECT_FALSE(program.process->waitExit(100ms));
}

TEST(TavrinmiddleStartup, TakenAPIPortEndsTheProgramWithStatusOne) {
    testing::PortBlocker taken;
    GatewayProgram program(baseEnv(taken.port()));
    ASSERT_EQ(program.process->waitExit(10s), 1);
    // The gateway's own lines, in order (the dispatcher logs beside them).
    const std::vector<std::string> gatewayLines = {tavrin::logline::kApplicationStarting,
                                                   tavrin::logline::kGatewayResourcesConfigured,
                                                   tavrin::logline::kGatewayStarting, tavrin::logline::kGatewayFailed};
    std::vector<std::string> messages;
    for (const auto& line : program.process->logLines()) {
        if (std::find(gatewayLines.begin(), gatewayLines.end(), messageOf(line)) != gatewayLines.end()) {
            messages.push_back(messageOf(line));
        }
    }
    EXPECT_EQ(messages, gatewayLines);
    // This looks at the last line of the whole log, not of the filtered list, so nothing may be
    // logged after the bind error.
    EXPECT_THAT(program.process->logLines().back().value("error", ""),
                ::testing::HasSubstr(":" + std::to_string(taken.port()) + ": bind: Address already in use"));
}

// One running gateway for the authentication and routing tables.
class Gateway : public ::testing::Test {
protected:
    // GoogleTest calls this once before the first test of the suite, so all its tests share one
    // program and one growing log. A test that reads the log must therefore look at the newest
    // lines or compare with a count taken beforehand.
    static void SetUpTestSuite() {
        port_ = testing::freePort();
        program_ = new GatewayProgram(baseEnv(port_));
        ASSERT_TRUE(testing::waitForPort(port_));
    }
    // Runs once after the last test; deleting the object gives up the shared program.
    static void TearDownTestSuite() {
        delete program_;
        program_ = nullptr;
    }
    static const ChildProcess& process() { return *program_->process; }

    // Static because the set-up function is static and GoogleTest builds a new fixture object for
    // each test.
    static unsigned short port_;
    static GatewayProgram* program_;
};
unsigned short Gateway::port_ = 0;
GatewayProgram* Gateway::program_ = nullptr;

// Rows without valid credentials also aim at an unknown path and a refused method, and still get
// 401. DELETE /order shows the order: 401 with a wrong key, 405 with the right one.
TEST_F(Gateway, AuthenticationComesBeforeEverythingElse) {
    // A null body means that the row does not check it, while an empty string demands an empty
    // body, as for HEAD and the 204 replies.
    struct Case {
        const char* name;
        const char* method;
        const char* path;
        HeaderList headers;
        int status;
        const char* body;
    };
    // Plain spaces around a header value are dropped, as a later row shows, but this character and
    // the ideographic space belong to the value and make the credentials wrong.
    const std::string nbsp = "\u00A0";
    const Case cases[] = {
        {"no credentials, health", "GET", "/health", {}, 401, R"({"error":"Unauthorized","kode":401,"pesan":"error"})"},
        {"no credentials, order", "GET", "/order", {}, 401, nullptr},
        {"no credentials, unknown path", "GET", "/nothing", {}, 401, nullptr},
        {"only the id", "GET", "/health", {{"x-id", kXID}}, 401, nullptr},
        {"wrong key", "GET", "/health", {{"x-id", kXID}, {"x-key", "nope"}}, 401, nullptr},
        {"id in other case", "GET", "/health", {{"x-id", "HIS-CLIENT"}, {"x-key", kXKey}}, 401, nullptr},
        {"id followed by a no-break space", "GET", "/health", {{"x-id", kXID + nbsp}, {"x-key", kXKey}}, 401, nullptr},
        {"key after an ideographic space",
         "GET",
         "/health",
         {{"x-id", kXID}, {"x-key", "\u3000" + std::string(kXKey)}},
         401,
         nullptr},
        {"key with a comma", "GET", "/health", {{"x-id", kXID}, {"x-key", std::string(kXKey) + ",x"}}, 401, nullptr},
        {"wrong credentials, DELETE", "DELETE", "/order", {{"x-id", kXID}, {"x-key", "nope"}}, 401, nullptr},
        {"wrong credentials, HEAD", "HEAD", "/health", {}, 401, ""},
        {"header names in upper case",
         "GET",
         "/health",
         {{"X-ID", kXID}, {"X-KEY", kXKey}},
         200,
         R"({"status":"healthy"})"},
        {"spaces around values on the wire",
         "GET",
         "/health",
         {{"x-id", std::string("  ") + kXID + " "}, {"x-key", kXKey}},
         200,
         nullptr},
        {"ready", "GET", "/ready", kGoodCredentials, 200, R"({"status":"ready"})"},
        {"health in other case with a slash", "GET", "/HEALTH/", kGoodCredentials, 200, R"({"status":"healthy"})"},
        {"DELETE", "DELETE", "/order", kGoodCredentials, 405,
         R"({"error":"Method Not Allowed","kode":405,"pesan":"error"})"},
        {"PUT", "PUT", "/health", kGoodCredentials, 405, nullptr},
        {"HEAD", "HEAD", "/health", kGoodCredentials, 405, ""},
        {"POST on /report", "POST", "/report", kGoodCredentials, 405,
         R"({"error":"Method Not Allowed","kode":405,"pesan":"error"})"},
        {"unknown path", "GET", "/nothing", kGoodCredentials, 204, ""},
        {"path below a route", "GET", "/health/5", kGoodCredentials, 204, ""},
        {"POST on /health", "POST", "/health", kGoodCredentials, 204, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto reply = request(port_, c.method, c.path, c.headers);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, c.status);
        // A std::string cannot be compared with a null pointer, so rows that leave the body open
        // have to be skipped.
        if (c.body != nullptr) {
            EXPECT_EQ(reply->body, c.body);
        }
        // Refusals carry the JSON type even for HEAD, where no body follows.
        if (c.status == 401 || c.status == 405) {
            EXPECT_EQ(reply->header("Content-Type"), "application/json");
        }
    }
}

TEST_F(Gateway, LogsEveryRequestWithoutSecrets) {
    // The order of these three requests matters, because the checks below find their log lines by
    // counting back from the end.
    request(port_, "POST", "/Report/", kGoodCredentials);
    // One request covers three rules: the query is left out of the logged path, spaces around the
    // id are trimmed, and the header name may be in mixed case.
    request(port_, "GET", "/health?apikey=x", {{"x-id", " spaced "}, {"X-Key", kXKey}});
    request(port_, "GET", "/health", {{"x-id", kXID}});

    // The path is matched exactly as sent, because the table test also posts to "/report" on the
    // same program.
    const auto lines = process().waitForLine([](const JSON& l) {
        return messageOf(l) == tavrin::logline::kReportRequestReceived && l.value("path", "") == "/Report/";
    });
    ASSERT_TRUE(lines);
    EXPECT_EQ(keysOf(*lines), (std::vector<std::string>{"time", "level", "msg", "method", "path"}));
    EXPECT_EQ((*lines)["method"], "POST");
    EXPECT_EQ((*lines)["path"], "/Report/");

    // The id is logged in its trimmed form, and no other request in the suite uses it.
    ASSERT_TRUE(process().waitForLine([](const JSON& l) { return l.value("x-id", "") == "spaced"; }));
    std::vector<JSON> requests;
    for (const auto& line : process().logLines()) {
        if (messageOf(line) == tavrin::logline::kGatewayRequestReceived) requests.push_back(line);
    }
    // Other tests may have added request lines before these, so the total is only bounded from
    // below.
    ASSERT_GE(requests.size(), 3u);
    // Third from the end is POST /Report/, then comes the request with the query, then the one
    // without a key. With exactly three lines this is index 0.
    const JSON& report = requests[requests.size() - 3];
    EXPECT_EQ(keysOf(report), (std::vector<std::string>{"time", "level", "msg", "method", "path", "x-id", "x-key"}));
    EXPECT_EQ(report["x-id"], kXID);
    // A key that was sent is masked whole, while a key that was not sent is logged as an empty
    // string, so the two can be told apart.
    EXPECT_EQ(report["x-key"], "****");
    EXPECT_EQ(requests[requests.size() - 2]["path"], "/health");  // no query
    EXPECT_EQ(requests.back()["x-key"], "");                      // none was sent

    // This line dates from start-up, before any request. The key belongs to both resource URLs, so
    // it has to be masked in each.
    const auto resources = process().waitForMessage(tavrin::logline::kGatewayResourcesConfigured);
    ASSERT_TRUE(resources);
    EXPECT_EQ(keysOf(*resources), (std::vector<std::string>{"time", "level", "msg", "orderResource", "reportResource",
                                                            "postgrestURL", "hasAPIKey"}));
    EXPECT_EQ((*resources)["orderResource"], "mock://postgrest/examorder?apikey=****");
    EXPECT_EQ((*resources)["reportResource"], "mock://postgrest/examreport?apikey=****");
    EXPECT_EQ((*resources)["hasAPIKey"], true);

    // The search covers everything the shared program has written so far, including the lines of
    // tests that ran earlier.
    const std::string out = process().stdoutText();
    EXPECT_EQ(out.find(kXKey), std::string::npos);
    EXPECT_EQ(out.find(kAnonKey), std::string::npos);
}

TEST_F(Gateway, OversizedRequestsAreRefusedBeforeAuthenticationAndLogging) {
    // Only the gateway's request lines count: the dispatcher logs beside them.
    const auto requestLines = [] {
        long n = 0;
        // The comparison adds 1 for a matching line and 0 for any other.
        for (const auto& line : process().logLines()) n += messageOf(line) == tavrin::logline::kGatewayRequestReceived;
        return n;
    };
    // Taken before the requests because earlier tests may already have logged some on this
    // program.
    const auto before = requestLines();
    // The body is one byte over 4 MiB, 4194305 bytes. No credentials are sent, so 413 instead of
    // 401 shows that the size is checked first.
    auto body = request(port_, "POST", "/order", {}, std::string(4 * 1024 * 1024 + 1, 'x'));
    ASSERT_TRUE(body);
    EXPECT_EQ(body->status, 413);
    EXPECT_EQ(body->body, "Request Entity Too Large");
    // The same holds for the head: a single header value of 5000 bytes and no credentials gives
    // 431, not 401.
    auto headers = request(port_, "GET", "/health", {{"x-pad", std::string(5000, 'p')}});
    ASSERT_TRUE(headers);
    EXPECT_EQ(headers->status, 431);
    EXPECT_EQ(headers->body, "Request Header Fields Too Large");
    // An unchanged count shows that neither refused request reached the point where the gateway
    // logs it.
    EXPECT_EQ(requestLines(), before);
}

}  // namespace
}  // namespace tavrin
