// Opening the HIS database when a HIS writer is created, and what a service
// does when it cannot.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "custom/sync/generic_sync.hpp"
#include "custom/sync/sync_manager.hpp"
#include "tests/custom/sync_database_fixture.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/mysql_database.hpp"
#include "tests/support/programs.hpp"

namespace tavrin::custom {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

constexpr const char* kPassword = "pw-Zq81x";

struct HisConnectionTest : testing::SyncDatabaseTest {
    void TearDown() override {
        for (const auto& line : logs.rawLines()) EXPECT_THAT(line, Not(HasSubstr(kPassword)));
        SyncDatabaseTest::TearDown();
    }

    // A HIS address on which nothing listens.
    static std::string unreachable() {
        return std::string("his:") + kPassword + "@tcp(127.0.0.1:" + std::to_string(testing::freePort()) +
               ")/his?timeout=2s";
    }
};

TEST_F(HisConnectionTest, AWriterIsOnlyCreatedWithAReachableHisDatabase) {
    struct Case {
        const char* name;
        std::map<std::string, std::string> settings;
        std::string error;  // a prefix where the client's own text follows
    };
    std::vector<Case> cases = {
        {"no address", {}, "database_url not found in config for Torvalen sync"},
        {"blank address", {{"database_url", ""}}, "database_url not found in config for Torvalen sync"},
        {"refused address",
         {{"database_url", std::string("his:") + kPassword + "@tcp(127.0.0.1:3306)/his?timeout=2s&poolSize=4"}},
         "opening Torvalen MySQL connection: unsupported DB_TORVALEN parameter: poolSize"},
        {"nobody listening", {{"database_url", unreachable()}}, "torvalen mysql ping failed: Error 2002 (HY000): "},
    };
    if (auto server = testing::testMysqlDsn()) {
        // The real server refuses the password (root has none).
        std::string wrongPassword = *server;
        wrongPassword.replace(wrongPassword.find('@'), 1, std::string(":") + kPassword + "@");
        cases.push_back({"password refused", {{"database_url", wrongPassword}},
                         "torvalen mysql ping failed: Error 1045 (28000): Access denied for user 'root'@"});
    }
    for (const Case& c : cases) {
        for (const std::string type : {"torvalen_order", "torvalen_report"}) {
            SCOPED_TRACE(std::string(c.name) + " / " + type);
            auto made = NewGenericCustomerSync(Context(), logs.logger(), {type, true, type, 0, c.settings},
                                               currentPool(), "middleware");
            ASSERT_FALSE(made);
            EXPECT_THAT(made.error().message(), StartsWith("initializing Torvalen for " + type + ": " + c.error));
            EXPECT_THAT(made.error().message(), Not(HasSubstr(kPassword)));
        }
    }
}

TEST_F(HisConnectionTest, ParametersWithoutEffectAreNamedOnceAtCreation) {
    TAVRIN_REQUIRE_MYSQL();
    testing::TestHisDatabase his;
    auto made = NewGenericCustomerSync(
        Context(), logs.logger(),
        {"torvalen_report", true, "torvalen_report", 0,
         {{"database_url", his.dsn() + "?parseTime=true&charset=utf8mb4&loc=Local&readTimeout=5s"}}},
        currentPool(), "middleware");
    ASSERT_TRUE(made) << made.error().message();
    const auto ignored = linesWith("⚙️ DB_TORVALEN parameters accepted without effect");
    ASSERT_EQ(ignored.size(), 1u);
    EXPECT_EQ(ignored[0]["parameters"], "parseTime, loc");
    EXPECT_EQ(ignored[0]["customer"], "torvalen_report");
    (*made)->Close();
    (*made)->Close();  // closing twice is harmless
}

TEST_F(HisConnectionTest, AServiceWhoseHisDatabaseIsDownDoesNotStart) {
    const std::string prefix =
        "initializing customer syncs: creating sync for torvalen_order: initializing Torvalen for torvalen_order: "
        "torvalen mysql ping failed: ";
    Config cfg = baseConfig();
    cfg.TorvalenOrderEnabled = true;
    cfg.TorvalenDatabaseURL = unreachable();
    cfg.TorvalenOrderFHIRMode = "database";
    cfg.TorvalenRetryAttempts = 2;
    auto refused = NewSyncManager(Context(), logs.logger(), *dbManager, cfg);
    ASSERT_FALSE(refused);
    EXPECT_THAT(refused.error().message(), StartsWith(prefix));
    EXPECT_THAT(refused.error().message(), Not(HasSubstr(kPassword)));

    // The built program: the same text in its last line, and the password nowhere.
    testing::RunningProgram program(TAVRINMIDDLE_CUSTOM_BIN,
                                    {{"DB_HOST", db->plainUrl()},
                                     {"HEALTH_SERVER_PORT", std::to_string(testing::freePort())},
                                     {"EXAMORDER_SYNC", "true"},
                                     {"TORVALEN_ORDER", "true"},
                                     {"DB_TORVALEN", unreachable()},
                                     {"FHIR_URL", "http://127.0.0.1:1/fhir/"}});
    ASSERT_EQ(program.process->waitExit(20s), 1);
    const auto lines = program.process->logLines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back()["msg"], "❌ failed to initialize sync manager");
    EXPECT_THAT(lines.back()["error"].get<std::string>(), StartsWith(prefix));
    EXPECT_THAT(program.process->stdoutText() + program.process->stderrText(), Not(HasSubstr(kPassword)));
}

}  // namespace
}  // namespace tavrin::custom
