#include "standard/config.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

namespace tavrin {
namespace {

constexpr const char* kAllNames[] = {
    "POSTGREST_URL",  "POSTGREST_ANONKEY",
    "X_ID",           "X_KEY",
    "API_PORT",       "BLACKLISTED_MODALITIES",
    "DB_HOST",        "DB_SCHEMA",
    "FHIR_URL",       "DCM4CHEE_PATIENTS_URL",
    "TIME_ZONE",      "HEALTH_SERVER_PORT",
    "DB_LISTEN_HOST", "http_proxy",
    "no_proxy",       "NO_PROXY",
    "https_proxy",    "HTTPS_PROXY",
    "all_proxy",      "ALL_PROXY",
};

// Starts every test with the required settings present and the optional ones
// unset.
class LoadConfigTest : public ::testing::Test {
protected:
    void SetUp() override {
        clear();
        ::setenv("POSTGREST_URL", "http://postgrest:3000", 1);
        ::setenv("POSTGREST_ANONKEY", "anon-key", 1);
        ::setenv("X_ID", "his", 1);
        ::setenv("X_KEY", "his-key", 1);
        ::setenv("DB_HOST", "postgres://u:p@db:5432/mw?sslmode=disable", 1);
        ::setenv("FHIR_URL", "http://fhir/fhir/", 1);
        ::setenv("DCM4CHEE_PATIENTS_URL", "http://pacs/patients", 1);
    }
    void TearDown() override { clear(); }
    static void clear() {
        for (const char* name : kAllNames) ::unsetenv(name);
    }
};

TEST_F(LoadConfigTest, RequiredSettingsAndDefaults) {
    auto cfg = loadConfig();
    ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
    EXPECT_EQ(cfg->api.postgrestURL, "http://postgrest:3000");
    EXPECT_EQ(cfg->api.postgrestAnonKey, "anon-key");
    EXPECT_EQ(cfg->api.authXID, "his");
    EXPECT_EQ(cfg->api.authXKey, "his-key");
    EXPECT_EQ(cfg->api.port, "8080");
    EXPECT_TRUE(cfg->api.blacklistedModalities.empty());
    EXPECT_EQ(cfg->background.databaseURL, "postgres://u:p@db:5432/mw?sslmode=disable");
    EXPECT_EQ(cfg->background.listenURL, cfg->background.databaseURL) << "the listener uses DB_HOST by default";
    EXPECT_EQ(cfg->background.databaseSchema, "middleware");
    EXPECT_EQ(cfg->background.fhirURL, "http://fhir/fhir/");
    EXPECT_EQ(cfg->background.pacsURL, "http://pacs/patients");
    EXPECT_EQ(cfg->background.timeZone, "0");
    EXPECT_EQ(cfg->health.port, "8080");
}

TEST_F(LoadConfigTest, OptionalSettingsAreTrimmed) {
    ::setenv("X_ID", "  his\t", 1);
    ::setenv("API_PORT", " 9000 ", 1);
    ::setenv("BLACKLISTED_MODALITIES", " CT, ,MR ,,", 1);
    ::setenv("DB_SCHEMA", "radiology ", 1);
    ::setenv("DB_LISTEN_HOST", " postgres://u:p@db-direct:5432/mw ", 1);
    ::setenv("TIME_ZONE", " +7 ", 1);
    ::setenv("HEALTH_SERVER_PORT", "\u00a08081", 1);

    auto cfg = loadConfig();
    ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
    EXPECT_EQ(cfg->api.authXID, "his");
    EXPECT_EQ(cfg->api.port, "9000");
    EXPECT_EQ(cfg->api.blacklistedModalities, (std::vector<std::string>{"CT", "MR"}));
    EXPECT_EQ(cfg->background.databaseSchema, "radiology");
    EXPECT_EQ(cfg->background.listenURL, "postgres://u:p@db-direct:5432/mw");
    EXPECT_EQ(cfg->background.timeZone, "+7");
    EXPECT_EQ(cfg->health.port, "8081");
}

TEST_F(LoadConfigTest, BlankRequiredSettingCountsAsMissing) {
    ::setenv("X_ID", "   ", 1);
    auto cfg = loadConfig();
    ASSERT_FALSE(cfg.has_value());
    EXPECT_EQ(cfg.error().message(), "missing environment variables: X_ID");
}

TEST_F(LoadConfigTest, EveryMissingSettingIsListedInReadingOrder) {
    // Optional settings being present must not hide or reorder anything.
    clear();
    ::setenv("API_PORT", "9000", 1);
    auto cfg = loadConfig();
    ASSERT_FALSE(cfg.has_value());
    EXPECT_EQ(cfg.error().message(),
              "missing environment variables: POSTGREST_URL, POSTGREST_ANONKEY, X_ID, X_KEY, DB_HOST, FHIR_URL, "
              "DCM4CHEE_PATIENTS_URL");

    ::setenv("POSTGREST_URL", "u", 1);
    ::setenv("POSTGREST_ANONKEY", "k", 1);
    ::setenv("X_ID", "i", 1);
    ::setenv("DB_HOST", "\t", 1);
    ::setenv("DCM4CHEE_PATIENTS_URL", "p", 1);
    cfg = loadConfig();
    ASSERT_FALSE(cfg.has_value());
    EXPECT_EQ(cfg.error().message(), "missing environment variables: X_KEY, DB_HOST, FHIR_URL");
}

TEST_F(LoadConfigTest, SchemaMustBeAPlainName) {
    const std::pair<const char*, const char*> refused[] = {
        {"my-schema", "invalid DB_SCHEMA: invalid character '-'"},
        {"mw; DROP TABLE examorder", "invalid DB_SCHEMA: invalid character ';'"},
        {"public.examorder", "invalid DB_SCHEMA: invalid character '.'"},
        {"\"mw\"", "invalid DB_SCHEMA: invalid character '\"'"},
        {"m\u00e9dical", "invalid DB_SCHEMA: invalid character '\u00e9'"},
    };
    for (const auto& [schema, error] : refused) {
        ::setenv("DB_SCHEMA", schema, 1);
        auto cfg = loadConfig();
        ASSERT_FALSE(cfg.has_value()) << schema;
        EXPECT_EQ(cfg.error().message(), error);
    }
    // Refused at once, before the missing settings are listed.
    ::unsetenv("X_ID");
    ::setenv("DB_SCHEMA", "a b", 1);
    EXPECT_EQ(loadConfig().error().message(), "invalid DB_SCHEMA: invalid character ' '");

    ::setenv("X_ID", "his", 1);
    ::setenv("DB_SCHEMA", "Radiology_2", 1);
    auto cfg = loadConfig();
    ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
    EXPECT_EQ(cfg->background.databaseSchema, "Radiology_2");
}

// The gateway does not speak through proxies: a proxy setting that would
// carry its PostgREST requests stops the start, masking the URL's password.
TEST_F(LoadConfigTest, AProxyForPostgRESTIsRefused) {
    ::setenv("POSTGREST_URL", "https://api:S3cret@postgrest:3000/", 1);
    ::setenv("https_proxy", "http://user:pw@proxy:3128", 1);
    auto cfg = loadConfig();
    ASSERT_FALSE(cfg.has_value());
    EXPECT_EQ(cfg.error().message(),
              "PostgREST at https://****@postgrest:3000/ would be reached through the proxy in https_proxy; the "
              "gateway connects to PostgREST directly: add the host to NO_PROXY or unset https_proxy");

    ::setenv("NO_PROXY", "localhost,postgrest", 1);
    EXPECT_TRUE(loadConfig().has_value());
}

}  // namespace
}  // namespace tavrin
