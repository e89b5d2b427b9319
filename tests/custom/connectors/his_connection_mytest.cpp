// Opening the HIS database when a HIS writer is created, and what a service
// does when it cannot.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <future>
#include <string>
#include <vector>

#include "common/mysql/dsn.hpp"
#include "custom/connectors/his_connection.hpp"
#include "custom/handlers.hpp"
#include "custom/log_lines.hpp"
#include "tests/custom/sync_database_fixture.hpp"
#include "tests/support/fault_proxy.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/mysql_database.hpp"
#include "tests/support/programs.hpp"

namespace tavrin::custom {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Checks when openHISDatabase succeeds or fails, and how its error travels up through
// makeSyncManager to the last log line of the built program. The addresses used are blank,
// unsupported, unreachable or silent, and the tests compare the start of the error text, because
// the rest comes from the client. The password below goes into these addresses, and the fixture
// searches the captured log for it after each test. The parts that need a real MySQL server have
// their own check, so the others run without one.
constexpr const char* kPassword = "pw-Zq81x";

struct HISConnectionTest : testing::SyncDatabaseTest {
    void TearDown() override {
        // The log is read before the base class tears down, and with EXPECT, so a password in it
        // fails the test while the teardown still runs.
        for (const auto& line : logs.rawLines()) EXPECT_THAT(line, Not(HasSubstr(kPassword)));
        SyncDatabaseTest::TearDown();
    }

    Result<std::unique_ptr<mysql::Database>> open(std::string address,
                                                  std::chrono::milliseconds timeout = std::chrono::milliseconds(0)) {
        return openHISDatabase(Context(), {std::move(address), timeout},
                               handlerLogger(logs.logger(), kTypeTorvalenReport));
    }

    // A HIS address on which nothing listens.
    static std::string unreachable() {
        // Picks a free port at each call, so two calls can give different addresses, and the tests
        // compare only text that holds no port. The 2s keep a connection attempt short.
        return std::string("his:") + kPassword + "@tcp(127.0.0.1:" + std::to_string(testing::freePort()) +
               ")/his?timeout=2s";
    }
};

TEST_F(HISConnectionTest, AWriterIsOnlyCreatedWithAReachableHISDatabase) {
    struct Case {
        const char* name;
        std::string address;
        std::string error;  // a prefix where the client's own text follows
    };
    // These three need no server. The second error speaks of the parameter and not of a failed
    // ping, so an unsupported parameter is reported ahead of any connection trouble.
    std::vector<Case> cases = {
        {"blank address", "", "database_url not found in config for Torvalen sync"},
        {"refused address", std::string("his:") + kPassword + "@tcp(127.0.0.1:3306)/his?timeout=2s&poolSize=4",
         "opening Torvalen MySQL connection: unsupported DB_TORVALEN parameter: poolSize"},
        {"nobody listening", unreachable(), "torvalen mysql ping failed: Error 2002 (HY000): "},
    };
    if (auto server = testing::testMySQLDSN()) {
        // The real server refuses the password (root has none).
        std::string wrongPassword = *server;
        // Puts the password before the first @, so root@tcp(...) becomes root:password@tcp(...).
        // This works because the server's address carries no password of its own.
        wrongPassword.replace(wrongPassword.find('@'), 1, std::string(":") + kPassword + "@");
        cases.push_back({"password refused", wrongPassword,
                         "torvalen mysql ping failed: Error 1045 (28000): Access denied for user 'root'@"});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto made = open(c.address);
        ASSERT_FALSE(made);
        EXPECT_THAT(made.error().message(), StartsWith(c.error));
        EXPECT_THAT(made.error().message(), Not(HasSubstr(kPassword)));
    }
}

TEST_F(HISConnectionTest, ParametersWithoutEffectAreNamedOnceAtCreation) {
    TAVRIN_REQUIRE_MYSQL();
    testing::TestHISDatabase his;
    auto made = open(his.dsn() + "?parseTime=true&charset=utf8mb4&loc=Local&readTimeout=5s");
    ASSERT_TRUE(made) << made.error().message();
    const auto ignored = linesWith(tavrin::logline::kHISParametersIgnored);
    ASSERT_EQ(ignored.size(), 1u);
    // One line names both parameters, in the order of the address. charset and readTimeout are not
    // listed, so they count as having an effect.
    EXPECT_EQ(ignored[0]["parameters"], "parseTime, loc");
    EXPECT_EQ(ignored[0]["customer"], "torvalen_report");
    HISReportWriter writer({}, std::move(*made), middleware(), logs.logger());
    writer.close();
    writer.close();  // closing twice is harmless
}

// A HIS database that falls silent (it accepts connections and never answers,
// or stops answering in the middle of a session) fails the call within the
// configured time-out instead of holding the sync loop. Without the setting
// the default applies; the address's own time-outs win.
TEST_F(HISConnectionTest, ASilentHISDatabaseFailsTheCallWithinTheTimeOut) {
    // Runs the call on its own thread, so that a hang is recorded as a failure after 30s. The
    // check is an EXPECT because the lambda has to return the call's result, and get() still waits
    // for the call to end.
    const auto bounded = [](auto call) {
        auto running = std::async(std::launch::async, call);
        EXPECT_EQ(running.wait_for(30s), std::future_status::ready) << "the call waited for the silent database";
        return running.get();
    };

    // Accepts (the kernel does), never greets.
    unsigned short port = 0;
    const int silent = testing::listenOnLoopback(port);
    const std::string address = std::string("his:") + kPassword + "@tcp(127.0.0.1:" + std::to_string(port) + ")/his";
    // With "ms" the configured 1s is the only limit given; with "dsn" the address says 1s and the
    // setting 600s. As 600s lies far beyond the 30s of bounded, passing shows that the address
    // wins.
    for (const std::string& settings : {std::string("ms"), std::string("dsn")}) {
        SCOPED_TRACE(settings);
        auto made =
            bounded([&] { return settings == "dsn" ? open(address + "?timeout=1s", 600s) : open(address, 1s); });
        ASSERT_FALSE(made);
        EXPECT_THAT(made.error().message(), StartsWith("torvalen mysql ping failed: "));
    }
    ::close(silent);

    // Silent in the middle of a session.
    TAVRIN_REQUIRE_MYSQL();
    testing::TestHISDatabase his;
    const auto direct = mysql::parseDSN(his.dsn());
    ASSERT_TRUE(direct) << direct.error().message();
    testing::FaultProxy proxy(static_cast<unsigned short>(direct->port));
    const std::string proxied =
        direct->user + "@tcp(" + direct->host + ":" + std::to_string(proxy.port()) + ")/" + direct->database;
    auto made = open(proxied, 1s);
    ASSERT_TRUE(made) << made.error().message();
    mysql::Database& opened = **made;
    // Proves that a session works through the proxy before it falls silent; otherwise the failure
    // below could come from connecting.
    ASSERT_TRUE(opened.queryRow(Context(), "SELECT 1"));
    proxy.silence(true);
    auto cut = bounded([&] { return opened.queryRow(Context(), "SELECT 2"); });
    proxy.silence(false);
    ASSERT_FALSE(cut);
    // The next statement opens a new connection and goes through.
    EXPECT_TRUE(opened.queryRow(Context(), "SELECT 3"));
    opened.close();
}

TEST_F(HISConnectionTest, AServiceWhoseHISDatabaseIsDownDoesNotStart) {
    // Each layer puts its own words in front of the error it received, the manager's first and the
    // ping's last. The prefix stops where the client's own text begins.
    const std::string prefix =
        "initializing customer syncs: creating sync for torvalen_order: initializing Torvalen for torvalen_order: "
        "torvalen mysql ping failed: ";
    Config cfg = baseConfig();
    cfg.torvalenOrderEnabled = true;
    cfg.torvalenDatabaseURL = unreachable();
    cfg.torvalenOrderFHIRMode = "database";
    cfg.torvalenRetryAttempts = 2;
    auto refused = makeSyncManager(Context(), logs.logger(), *dbManager, cfg);
    ASSERT_FALSE(refused);
    EXPECT_THAT(refused.error().message(), StartsWith(prefix));
    EXPECT_THAT(refused.error().message(), Not(HasSubstr(kPassword)));

    // The built program: the same text in its last line, and the password nowhere.
    testing::RunningProgram program(TAVRINMIDDLE_CUSTOM_BIN,
                                    {{"DB_HOST", db->plainURL()},
                                     {"HEALTH_SERVER_PORT", std::to_string(testing::freePort())},
                                     {"EXAMORDER_SYNC", "true"},
                                     {"TORVALEN_ORDER", "true"},
                                     {"DB_TORVALEN", unreachable()},
                                     {"FHIR_URL", "http://127.0.0.1:1/fhir/"}});
    ASSERT_EQ(program.process->waitExit(20s), 1);
    const auto lines = program.process->logLines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back()["msg"], tavrin::logline::kSyncManagerNotBuilt);
    EXPECT_THAT(lines.back()["error"].get<std::string>(), StartsWith(prefix));
    EXPECT_THAT(program.process->stdoutText() + program.process->stderrText(), Not(HasSubstr(kPassword)));
}

}  // namespace
}  // namespace tavrin::custom
