// The built tavrinmiddle-custom program, started in a folder of its own with a
// config.env and an environment of the test's making.

#include <signal.h>

#include <algorithm>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/log_lines.hpp"
#include "custom/log_lines.hpp"
#include "tests/support/fake_upstream.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/pg_database.hpp"
#include "tests/support/process.hpp"
#include "tests/support/programs.hpp"
#include "tests/support/temp_dir.hpp"

namespace tavrin {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::keysOf;
using testing::TempDir;
using JSON = nlohmann::ordered_json;
using Env = std::map<std::string, std::string>;

// Starts the sync service as a real process and follows it from start to exit through its log
// lines, exit status, health port and database rows. The first tests cover starts that fail:
// before logging is set up the error is one plain line on standard error, afterwards it is a JSON
// line on standard output. The later ones let it run, send stop signals and check what is finished
// before it exits. Tests wait for a log message or an incoming request before they act, since a
// signal sent too early would exercise another path. This address stands for an unreachable
// database: port 1 on the local machine, with a two-second connection limit.
constexpr const char* kRefusingDatabase = "postgresql://postgres@127.0.0.1:1/middleware?connect_timeout=2";

// The two operators pass through to the child process, so a test can write program->waitExit().
// Where the service itself is held by a unique_ptr, it takes (*program)-> to get there.
struct SyncService : testing::RunningProgram {
    explicit SyncService(const Env& env, const std::string& configEnv = "")
        : RunningProgram(TAVRINMIDDLE_CUSTOM_BIN, env, configEnv) {}
    ChildProcess& operator*() const { return *process; }
    ChildProcess* operator->() const { return process.get(); }
};

std::vector<std::string> messagesOf(const std::vector<JSON>& lines) {
    std::vector<std::string> messages;
    // A line without msg adds an empty string instead of being skipped, so positions here match
    // those in `lines`.
    for (const JSON& line : lines) messages.push_back(line.value("msg", ""));
    return messages;
}

// Whether `expected` appear in `messages` in this order (others may come between).
bool inOrder(const std::vector<std::string>& messages, const std::vector<std::string>& expected) {
    // Each message can move `next` forward by one step at most. With A, C expected, the messages
    // A, B, C reach the end, while C, A stop at C and give false. A name expected twice has to be
    // logged twice, and an empty expectation holds for any log.
    auto next = expected.begin();
    for (const auto& m : messages) {
        if (next != expected.end() && m == *next) ++next;
    }
    return next == expected.end();
}

TEST(SyncServiceStartup, EarlyFatalLinesArePlainTextOnStandardError) {
    struct Case {
        const char* name;
        Env env;
        // An empty string still writes a file, which is a different case from having none.
        std::optional<std::string> configEnv;  // nullopt: no file at all
        std::string line;                      // after the date and time
    };
    // Each case breaks one stage: finding the file, parsing it, checking a value from the
    // environment or from the file, and checking that required settings are present. The last case
    // expects all three missing names in one message, two of them required because RAVELO_REPORT
    // is on.
    const Case cases[] = {
        {"no config.env, everything in the environment",
         {{"DB_HOST", kRefusingDatabase}},
         std::nullopt,
         R"(ERROR failed to load env file error="open config.env: No such file or directory")"},
        {"malformed config.env",
         {{"DB_HOST", kRefusingDatabase}},
         "A=\"open\n",
         R"(ERROR failed to load env file error="config.env:1: unterminated double-quoted value")"},
        {"invalid schema",
         {{"DB_HOST", kRefusingDatabase}, {"DB_SCHEMA", "my-schema"}},
         "",
         R"(ERROR failed to load configuration error="invalid DB_SCHEMA: invalid character '-'")"},
        {"invalid value from config.env",
         {},
         "DB_HOST=x\nEXAMREPORT_SYNC=on\n",
         R"(ERROR failed to load configuration error="invalid boolean for EXAMREPORT_SYNC: on")"},
        {"missing settings",
         {{"EXAMREPORT_SYNC", "true"}, {"RAVELO_REPORT", "true"}},
         "",
         "ERROR failed to load configuration error=\"missing required environment variables: DB_HOST, "
         "RAVELO_REPORT_X_API_KEY, RAVELO_REPORT_VERIFY_URL\""},
    };
    // regex_match has to cover the whole text and the dot does not match a line break, so a second
    // line on standard error fails the test as surely as a missing time stamp.
    const std::regex stamped(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (.*)\n)");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        if (c.configEnv) dir.write("config.env", *c.configEnv);
        // ChildProcess is used directly because SyncService takes its config.env as a plain string
        // and so cannot ask for no file.
        ChildProcess program(TAVRINMIDDLE_CUSTOM_BIN, dir.path(), c.env);
        ASSERT_EQ(program.waitExit(10s), 1);
        // Nothing may reach standard output, which is where the JSON log lines go once the program
        // has its configuration.
        EXPECT_EQ(program.stdoutText(), "");
        const std::string err = program.stderrText();
        std::smatch match;
        ASSERT_TRUE(std::regex_match(err, match, stamped)) << err;
        EXPECT_EQ(match[1], c.line);
    }
}

TEST(SyncServiceStartup, UnreachableDatabaseEndsTheProgram) {
    SyncService program({{"DB_HOST", kRefusingDatabase}, {"HEALTH_SERVER_PORT", std::to_string(testing::freePort())}});
    ASSERT_EQ(program->waitExit(20s), 1);
    const auto lines = program->logLines();
    ASSERT_FALSE(lines.empty());
    const JSON& last = lines.back();
    // JSON is the ordered variant of the library's type, which keeps fields as they were written,
    // so the order of the keys is checked along with their names.
    EXPECT_EQ(keysOf(last), (std::vector<std::string>{"time", "level", "msg", "error"}));
    EXPECT_EQ(last["level"], "ERROR");
    EXPECT_EQ(last["msg"], tavrin::logline::kInitialConnectionFailed);
    EXPECT_THAT(last["error"].get<std::string>(), ::testing::HasSubstr("database ping failed: "));
    EXPECT_EQ(program->stderrText(), "");
}

TEST(SyncServiceRun, IdleWithoutSyncJobsUntilAStopSignal) {
    TAVRIN_REQUIRE_PG();
    testing::TestDatabase db;
    // Either signal alone must lead to the same orderly stop, each tried on a fresh process
    // against the same database.
    const std::vector<std::vector<int>> signalSets = {{SIGTERM}, {SIGINT}};
    for (const auto& signals : signalSets) {
        SCOPED_TRACE(signals.size());
        // Only DB_HOST is given, so the values checked below are the program's defaults, port 8080
        // among them.
        SyncService program({{"DB_HOST", db.plainURL()}});
        const auto start = program->waitForMessage(tavrin::logline::kSyncServiceStarting);
        ASSERT_TRUE(start) << program->stdoutText() << program->stderrText();
        EXPECT_EQ(keysOf(*start),
                  (std::vector<std::string>{"time", "level", "msg", "version", "sync_interval", "sync_datetime_start",
                                            "examreport_sync", "examorder_sync", "torvalen_report_enabled",
                                            "torvalen_order_enabled", "ravelo_report_enabled", "health_server_port"}));
        EXPECT_EQ((*start)["level"], "INFO");
        EXPECT_EQ((*start)["version"], "v2.0.8");
        // The interval is logged in nanoseconds: this is five seconds, and the 200ms set in the
        // next test shows as 200,000,000.
        EXPECT_EQ((*start)["sync_interval"], 5'000'000'000LL);
        EXPECT_TRUE((*start)["sync_datetime_start"].is_null());
        for (const char* flag : {"examreport_sync", "examorder_sync", "torvalen_report_enabled",
                                 "torvalen_order_enabled", "ravelo_report_enabled"}) {
            EXPECT_EQ((*start)[flag], false) << flag;
        }
        EXPECT_EQ((*start)["health_server_port"], "8080");

        ASSERT_TRUE(program->waitForMessage(tavrin::logline::kNoSyncJobsEnabled));
        // An empty result means the process is still running: with no jobs enabled it must idle,
        // not exit by itself.
        EXPECT_FALSE(program->waitExit(200ms));
        for (int sig : signals) program->signal(sig);
        ASSERT_EQ(program->waitExit(15s), 0);

        const auto lines = program->logLines();
        const auto messages = messagesOf(lines);
        // inOrder lets other lines come between these, so the check on the last message below is
        // what proves that nothing is logged after the connections are closed.
        EXPECT_TRUE(inOrder(messages, {tavrin::logline::kSyncServiceStarting, tavrin::logline::kDatabaseConnected,
                                       tavrin::logline::kNoSyncJobsEnabled, tavrin::logline::kApplicationStopped,
                                       tavrin::logline::kConnectionManagerClosed}))
            << program->stdoutText();
        EXPECT_EQ(messages.back(), tavrin::logline::kConnectionManagerClosed);
        const auto stopped = std::find_if(
            lines.begin(), lines.end(), [](const JSON& l) { return l["msg"] == tavrin::logline::kApplicationStopped; });
        ASSERT_NE(stopped, lines.end());
        EXPECT_EQ(keysOf(*stopped), (std::vector<std::string>{"time", "level", "msg", "reason"}));
        EXPECT_EQ((*stopped)["reason"], "context cancelled");
        EXPECT_EQ(program->stderrText(), "");
    }
}

TEST(SyncServiceRun, ConfigEnvSettingsIncludingTheLogLevelTakeEffect) {
    TAVRIN_REQUIRE_PG();
    testing::TestDatabase db;
    const unsigned short healthPort = testing::freePort();
    // The environment's DB_HOST must win over the file's, which points nowhere.
    SyncService program({{"DB_HOST", db.plainURL()}, {"HEALTH_SERVER_PORT", std::to_string(healthPort)}},
                        std::string("LOG_LEVEL=\" Debug \"\n"
                                    "DB_HOST=") +
                            kRefusingDatabase +
                            "\n"
                            "EXAMREPORT_SYNC=yes\n"
                            "RAVELO_REPORT=yes\n"
                            "RAVELO_REPORT_X_API_KEY=k\n"
                            "RAVELO_REPORT_VERIFY_URL=http://127.0.0.1:1/verify\n"
                            "SYNC_INTERVAL=200ms\n"
                            "SYNC_DATETIME_START=2024-01-01T07:00:00.75+07:00\n"
                            "HEALTH_SERVER_PORT=1\n");

    const auto start = program->waitForMessage(tavrin::logline::kSyncServiceStarting);
    ASSERT_TRUE(start) << program->stdoutText() << program->stderrText();
    EXPECT_EQ((*start)["sync_interval"], 200'000'000);
    // The fraction .75 is dropped and the +07:00 offset is kept, not converted to UTC.
    EXPECT_EQ((*start)["sync_datetime_start"], "2024-01-01T07:00:00+07:00");
    EXPECT_EQ((*start)["examreport_sync"], true);
    // The file says port 1, so seeing the free port here shows the environment winning for this
    // setting too.
    EXPECT_EQ((*start)["health_server_port"], std::to_string(healthPort));

    // A cycle with nothing to claim only shows at debug level.
    const auto idleCycle = program->waitForMessage(tavrin::logline::kNoReportsWaiting);
    ASSERT_TRUE(idleCycle) << program->stdoutText();
    // Seeing this line at all proves that the level " Debug " from the file was understood in
    // spite of its blanks and capital letter.
    EXPECT_EQ((*idleCycle)["level"], "DEBUG");

    // The port is waited for first, because the start message does not promise that the health
    // server is already listening.
    ASSERT_TRUE(testing::waitForPort(healthPort));
    const auto health = testing::request(healthPort, "GET", "/health");
    ASSERT_TRUE(health);
    EXPECT_EQ(health->body, R"({"status":"healthy"})");

    program->signal(SIGTERM);
    ASSERT_EQ(program->waitExit(15s), 0);
    const auto messages = messagesOf(program->logLines());
    // The size is checked before it is used: with fewer than two messages, size() - 2 would wrap
    // round to a huge index.
    ASSERT_GE(messages.size(), 2u);
    EXPECT_EQ(messages[messages.size() - 2], tavrin::logline::kApplicationStopped);
    EXPECT_EQ(messages.back(), tavrin::logline::kConnectionManagerClosed);
    // A sync job is enabled here, so the message of the idle case must not appear.
    EXPECT_THAT(messages, ::testing::Not(::testing::Contains(tavrin::logline::kNoSyncJobsEnabled)));
}

TEST(SyncServiceRun, FailingHandlerSetUpEndsTheProgramWithoutShutdown) {
    TAVRIN_REQUIRE_PG();
    testing::TestDatabase db;
    // The HIS database refuses connections, so the HIS order writer cannot
    // be set up.
    SyncService program({{"DB_HOST", db.plainURL()},
                         {"HEALTH_SERVER_PORT", std::to_string(testing::freePort())},
                         {"EXAMORDER_SYNC", "true"},
                         {"TORVALEN_ORDER", "true"},
                         {"DB_TORVALEN", "his:secret@tcp(127.0.0.1:1)/his?timeout=2s"},
                         {"FHIR_URL", "http://127.0.0.1:1/fhir/"}});
    // The service's own database is reachable, so the start gets past the connection and fails
    // only while the syncs are being built.
    ASSERT_EQ(program->waitExit(20s), 1);
    const auto lines = program->logLines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back()["msg"], tavrin::logline::kSyncManagerNotBuilt);
    EXPECT_THAT(lines.back()["error"].get<std::string>(), ::testing::StartsWith("initializing customer syncs: "));
    // This exit does not go through the orderly stop: the failure is the last line, and no closing
    // of the connections is logged.
    EXPECT_THAT(messagesOf(lines), ::testing::Not(::testing::Contains(tavrin::logline::kConnectionManagerClosed)));
}

// A report whose verification is under way when the stop signal comes: the
// loop claims nothing more, lets the report finish within DRAIN_TIMEOUT and
// exits 0; a second signal during that wait ends the process at once.
struct StopDuringABatch : ::testing::Test {
    void SetUp() override {
        TAVRIN_REQUIRE_PG();
        db = std::make_unique<testing::TestDatabase>();
        // The verification service accepts whatever it is asked; each test then sets only how long
        // the answer takes.
        verifier.answer(201, "{}");
    }

    // `drain` becomes DRAIN_TIMEOUT, the time a report in hand may still take after a stop signal.
    // The short 100ms interval gets a waiting report picked up soon after the start.
    std::unique_ptr<SyncService> start(const std::string& drain) {
        return std::make_unique<SyncService>(Env{{"DB_HOST", db->plainURL()},
                                                 {"HEALTH_SERVER_PORT", std::to_string(testing::freePort())},
                                                 {"EXAMREPORT_SYNC", "true"},
                                                 {"SYNC_INTERVAL", "100ms"},
                                                 {"DRAIN_TIMEOUT", drain},
                                                 {"RAVELO_REPORT", "true"},
                                                 {"RAVELO_REPORT_X_API_KEY", "k"},
                                                 {"RAVELO_REPORT_VERIFY_URL", verifier.baseURL() + "verify"}});
    }
    // A report whose verification is asked for; returns its id.
    std::string report(const std::string& accession) const {
        // Order, performer and report are tied together by the accession number. Both tests insert
        // them before starting the program, so the report is there for an early cycle to find.
        db->sql(
            "INSERT INTO middleware.examorder (patient_id, order_control, modality, accession_number) "
            "VALUES ('P', 'NW', 'CR', '" +
            accession + "')");
        db->sql("INSERT INTO middleware.\"diagnosticReport\" (id, performer) VALUES ('" + accession + "', 'DR-1')");
        return *db->sql(
            "INSERT INTO middleware.examreport (accession_number, confirm_date_time, report, "
            "report_status, issuer) VALUES ('" +
            accession + "', '2024-03-09', 'r', 'C', 'P') RETURNING id");
    }
    std::string protocolOf(const std::string& id) const {
        // In SQL, joining with NULL gives NULL, so this is meant for a report whose two columns
        // are both filled. A finished one reads "1,1".
        return *db->sql("SELECT if_flag || ',' || result FROM middleware.examreport WHERE id = " + id);
    }

    // The program is a local variable of each test, so it is gone before the database and the
    // verification service it talks to are destroyed.
    std::unique_ptr<testing::TestDatabase> db;
    testing::FakeUpstream verifier;
};

TEST_F(StopDuringABatch, TheReportInHandFinishesAndTheProgramExitsZero) {
    // The delay has to outlast the 500ms check below and stay well inside the ten-second drain
    // time: the answer comes about a second after that check.
    verifier.delayAnswers(1500ms);
    const std::string id = report("ACC-1");
    auto program = start("10s");
    // The request reaching the verification service is the proof that the report is under way; a
    // signal sent before that could stop the loop with nothing in hand.
    ASSERT_TRUE(verifier.waitForRequests(1, 15s)) << (*program)->stdoutText();
    (*program)->signal(SIGTERM);
    EXPECT_FALSE((*program)->waitExit(500ms)) << "the report in hand was not waited for";
    ASSERT_EQ((*program)->waitExit(15s), 0) << (*program)->stdoutText();
    EXPECT_EQ(protocolOf(id), "1,1");

    const auto messages = messagesOf((*program)->logLines());
    // kReportSynced coming after kStopSignalReceived shows that the report was finished during the
    // drain and not before the signal.
    EXPECT_TRUE(inOrder(messages, {tavrin::logline::kStopSignalReceived, tavrin::logline::kReportSynced,
                                   tavrin::logline::kSyncLoopStopped, tavrin::logline::kApplicationStopped,
                                   tavrin::logline::kConnectionManagerClosed}))
        << (*program)->stdoutText();
}

TEST_F(StopDuringABatch, ASecondSignalStopsAtOnce) {
    // The 30-second answer and the 60-second drain time both exceed the five seconds allowed for
    // the exit below, so neither of them can be what ends the process.
    verifier.delayAnswers(30s);
    report("ACC-1");
    auto program = start("60s");
    ASSERT_TRUE(verifier.waitForRequests(1, 15s)) << (*program)->stdoutText();
    (*program)->signal(SIGTERM);
    // The second signal is held back until the first is logged as received, so that the two are
    // certain to be handled one after the other.
    ASSERT_TRUE((*program)->waitForMessage(tavrin::logline::kStopSignalReceived));
    EXPECT_FALSE((*program)->waitExit(300ms));
    (*program)->signal(SIGINT);
    // Status 1 sets this forced end apart from the orderly stop, which exits 0 even when it had to
    // wait for a report.
    ASSERT_EQ((*program)->waitExit(5s), 1);
    const auto last = (*program)->logLines().back();
    EXPECT_EQ(last["msg"], tavrin::logline::kSecondStopSignal);
    // SIGINT follows a SIGTERM, so the name logged shows that the line is about the second signal
    // and not the first.
    EXPECT_EQ(last["signal"], "SIGINT");
}

}  // namespace
}  // namespace tavrin
