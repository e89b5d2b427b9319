#include "custom/config.hpp"

#include <stdlib.h>

#include <map>
#include <string>

#include <gtest/gtest.h>

namespace tavrin::custom {
namespace {

using namespace std::chrono_literals;
using Env = std::map<std::string, std::string>;

constexpr const char* kAllNames[] = {
    "DB_HOST",
    "DB_SCHEMA",
    "EXAMREPORT_SYNC",
    "EXAMORDER_SYNC",
    "SYNC_INTERVAL",
    "SYNC_DATETIME_START",
    "TORVALEN_REPORT",
    "TORVALEN_ORDER",
    "DB_TORVALEN",
    "TORVALEN_TIME_CORRECTION",
    "TORVALEN_RETRY_ATTEMPTS",
    "TORVALEN_ORDER_FHIR_MODE",
    "RAVELO_REPORT",
    "RAVELO_REPORT_X_API_KEY",
    "RAVELO_REPORT_VERIFY_URL",
    "RAVELO_RETRY_ATTEMPTS",
    "FHIR_URL",
    "HEALTH_SERVER_PORT",
};

// Every test starts from an environment without any of the settings; each
// case then sets exactly the ones it names.
class ConfigTest : public ::testing::Test {
protected:
    void SetUp() override { clear(); }
    void TearDown() override { clear(); }
    static void clear() {
        for (const char* name : kAllNames) ::unsetenv(name);
    }
    static void use(const Env& env) {
        clear();
        for (const auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
    }
};

TEST_F(ConfigTest, OnlyTheDatabaseGivesTheDefaults) {
    use({{"DB_HOST", "postgres://mw@db/middleware"}});
    auto cfg = loadConfig();
    ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
    EXPECT_EQ(cfg->databaseURL, "postgres://mw@db/middleware");
    EXPECT_EQ(cfg->databaseSchema, "middleware");
    EXPECT_FALSE(cfg->examReportSyncEnabled);
    EXPECT_FALSE(cfg->examOrderSyncEnabled);
    EXPECT_EQ(cfg->syncInterval, 5s);
    EXPECT_FALSE(cfg->syncDateTimeStart.has_value());
    EXPECT_FALSE(cfg->torvalenReportEnabled);
    EXPECT_FALSE(cfg->torvalenOrderEnabled);
    EXPECT_FALSE(cfg->raveloReportEnabled);
    // Settings of connectors that are off are not read, not even their defaults.
    EXPECT_EQ(cfg->torvalenDatabaseURL, "");
    EXPECT_EQ(cfg->torvalenOrderFHIRMode, "");
    EXPECT_EQ(cfg->torvalenRetryAttempts, 0);
    EXPECT_EQ(cfg->raveloRetryAttempts, 0);
    EXPECT_EQ(cfg->fhirURL, "");
    EXPECT_EQ(cfg->healthServerPort, "8080");
}

TEST_F(ConfigTest, SettingsOfConnectorsThatAreOffAreIgnoredEvenWhenInvalid) {
    use({{"DB_HOST", "db"},
         {"TORVALEN_RETRY_ATTEMPTS", "0"},
         {"TORVALEN_TIME_CORRECTION", "x"},
         {"TORVALEN_ORDER_FHIR_MODE", "rest"},
         {"RAVELO_RETRY_ATTEMPTS", "-1"},
         {"DB_TORVALEN", "mysql://his"},
         {"FHIR_URL", "http://fhir/"}});
    auto cfg = loadConfig();
    ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
    EXPECT_EQ(cfg->torvalenRetryAttempts, 0);
    EXPECT_EQ(cfg->raveloRetryAttempts, 0);
    EXPECT_EQ(cfg->torvalenDatabaseURL, "");
    EXPECT_EQ(cfg->fhirURL, "");
}

TEST_F(ConfigTest, EveryConnectorOnWithTrimmedValues) {
    use({{"DB_HOST", " host=db dbname=mw "},
         {"DB_SCHEMA", "\u3000radiology_2\t"},
         {"EXAMREPORT_SYNC", "Yes"},
         {"EXAMORDER_SYNC", " TRUE "},
         {"SYNC_INTERVAL", "1m30s"},
         {"SYNC_DATETIME_START", " 2024-03-09T08:30:00.5+07:00 "},
         {"TORVALEN_REPORT", "y"},
         {"TORVALEN_ORDER", "1"},
         {"DB_TORVALEN", "his:pw@tcp(his:3306)/sik"},
         {"TORVALEN_TIME_CORRECTION", "-7"},
         {"TORVALEN_ORDER_FHIR_MODE", "API"},
         {"RAVELO_REPORT", "true"},
         {"RAVELO_REPORT_X_API_KEY", "\u00a0k3y"},
         {"RAVELO_REPORT_VERIFY_URL", "http://verify/api"},
         {"FHIR_URL", "http://fhir/fhir/"},
         {"HEALTH_SERVER_PORT", "9090"}});
    auto cfg = loadConfig();
    ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
    EXPECT_EQ(cfg->databaseURL, "host=db dbname=mw");
    EXPECT_EQ(cfg->databaseSchema, "radiology_2");
    EXPECT_TRUE(cfg->examReportSyncEnabled);
    EXPECT_TRUE(cfg->examOrderSyncEnabled);
    EXPECT_EQ(cfg->syncInterval, 90s);
    ASSERT_TRUE(cfg->syncDateTimeStart.has_value());
    EXPECT_EQ(formatRFC3339Nano(*cfg->syncDateTimeStart), "2024-03-09T08:30:00.5+07:00");
    EXPECT_TRUE(cfg->torvalenReportEnabled);
    EXPECT_TRUE(cfg->torvalenOrderEnabled);
    EXPECT_EQ(cfg->torvalenDatabaseURL, "his:pw@tcp(his:3306)/sik");
    EXPECT_EQ(cfg->torvalenTimeCorrection, -7);
    EXPECT_EQ(cfg->torvalenOrderFHIRMode, "api");
    EXPECT_EQ(cfg->torvalenRetryAttempts, 2);  // on and unset
    EXPECT_TRUE(cfg->raveloReportEnabled);
    EXPECT_EQ(cfg->raveloReportXAPIKey, "k3y");
    EXPECT_EQ(cfg->raveloReportVerifyURL, "http://verify/api");
    EXPECT_EQ(cfg->raveloRetryAttempts, 2);
    EXPECT_EQ(cfg->fhirURL, "http://fhir/fhir/");
    EXPECT_EQ(cfg->healthServerPort, "9090");
}

TEST_F(ConfigTest, ConnectorDefaultsAndExplicitRetryCounts) {
    use({{"DB_HOST", "db"},
         {"EXAMORDER_SYNC", "1"},
         {"TORVALEN_ORDER", "1"},
         {"DB_TORVALEN", "his"},
         {"FHIR_URL", "http://fhir/"},
         {"TORVALEN_RETRY_ATTEMPTS", "1"},
         {"EXAMREPORT_SYNC", "1"},
         {"RAVELO_REPORT", "1"},
         {"RAVELO_REPORT_X_API_KEY", "k"},
         {"RAVELO_REPORT_VERIFY_URL", "http://verify/"},
         {"RAVELO_RETRY_ATTEMPTS", "+5"}});
    auto cfg = loadConfig();
    ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
    EXPECT_EQ(cfg->torvalenOrderFHIRMode, "database");
    EXPECT_EQ(cfg->torvalenTimeCorrection, 0);
    EXPECT_EQ(cfg->torvalenRetryAttempts, 1);
    EXPECT_EQ(cfg->raveloRetryAttempts, 5);
}

TEST_F(ConfigTest, RefusedConfigurations) {
    const Env torvalenReport = {{"DB_HOST", "db"},
                                {"EXAMREPORT_SYNC", "true"},
                                {"TORVALEN_REPORT", "true"},
                                {"DB_TORVALEN", "his"},
                                {"FHIR_URL", "http://fhir/"}};
    const auto with = [](Env env, const Env& more) {
        for (const auto& [k, v] : more) env[k] = v;
        return env;
    };
    struct Case {
        const char* name;
        Env env;
        std::string error;
    };
    const Case cases[] = {
        {"schema with a hyphen",
         {{"DB_HOST", "db"}, {"DB_SCHEMA", "my-schema"}},
         "invalid DB_SCHEMA: invalid character '-'"},
        {"schema error comes before the missing list",
         {{"DB_SCHEMA", "a b"}},
         "invalid DB_SCHEMA: invalid character ' '"},
        {"boolean outside the words",
         {{"DB_HOST", "db"}, {"EXAMREPORT_SYNC", "on"}},
         "invalid boolean for EXAMREPORT_SYNC: on"},
        {"boolean shown trimmed, as written",
         {{"DB_HOST", "db"}, {"TORVALEN_ORDER", " Enabled "}},
         "invalid boolean for TORVALEN_ORDER: Enabled"},
        {"invalid value hides earlier missing names",
         {{"EXAMORDER_SYNC", "maybe"}},
         "invalid boolean for EXAMORDER_SYNC: maybe"},
        {"interval 0", {{"DB_HOST", "db"}, {"SYNC_INTERVAL", "0"}}, "SYNC_INTERVAL must be positive"},
        {"interval 0s", {{"DB_HOST", "db"}, {"SYNC_INTERVAL", "0s"}}, "SYNC_INTERVAL must be positive"},
        {"interval -5", {{"DB_HOST", "db"}, {"SYNC_INTERVAL", "-5"}}, "SYNC_INTERVAL must be positive"},
        {"interval -1m", {{"DB_HOST", "db"}, {"SYNC_INTERVAL", "-1m"}}, "SYNC_INTERVAL must be positive"},
        {"interval without a unit",
         {{"DB_HOST", "db"}, {"SYNC_INTERVAL", "1.5"}},
         R"(invalid duration for SYNC_INTERVAL: parsing "1.5": invalid syntax)"},
        {"interval with an unknown unit",
         {{"DB_HOST", "db"}, {"SYNC_INTERVAL", "5d"}},
         R"(invalid duration for SYNC_INTERVAL: parsing "5d": invalid syntax)"},
        {"interval in seconds beyond the duration range",
         {{"DB_HOST", "db"}, {"SYNC_INTERVAL", "9300000000"}},
         R"(invalid duration for SYNC_INTERVAL: parsing "9300000000": value out of range)"},
        {"start time with a space for T",
         {{"DB_HOST", "db"}, {"SYNC_DATETIME_START", "2024-01-01 00:00:00"}},
         "invalid RFC3339 timestamp for SYNC_DATETIME_START: parsing time \"2024-01-01 00:00:00\": expected \"T\" "
         "between the date and the time"},
        {"start time without a zone",
         {{"DB_HOST", "db"}, {"SYNC_DATETIME_START", "2024-01-01T00:00:00"}},
         "invalid RFC3339 timestamp for SYNC_DATETIME_START: parsing time \"2024-01-01T00:00:00\": expected \"Z\" or "
         "a zone offset ±hh:mm"},
        {"start time on a day that does not exist",
         {{"DB_HOST", "db"}, {"SYNC_DATETIME_START", "2023-02-29T00:00:00Z"}},
         "invalid RFC3339 timestamp for SYNC_DATETIME_START: parsing time \"2023-02-29T00:00:00Z\": day out of range"},
        {"start time at hour 24",
         {{"DB_HOST", "db"}, {"SYNC_DATETIME_START", "2024-01-01T24:00:00Z"}},
         "invalid RFC3339 timestamp for SYNC_DATETIME_START: parsing time \"2024-01-01T24:00:00Z\": hour out of range"},
        {"HIS report writer without report sync",
         {{"DB_HOST", "db"}, {"TORVALEN_REPORT", "true"}},
         "TORVALEN_REPORT=true requires EXAMREPORT_SYNC=true"},
        {"HIS order writer without order sync",
         {{"DB_HOST", "db"}, {"TORVALEN_ORDER", "true"}},
         "TORVALEN_ORDER=true requires EXAMORDER_SYNC=true"},
        {"report cross-check is named first",
         {{"TORVALEN_REPORT", "true"}, {"TORVALEN_ORDER", "true"}},
         "TORVALEN_REPORT=true requires EXAMREPORT_SYNC=true"},
        {"missing names in reading order",
         {{"EXAMREPORT_SYNC", "true"}, {"TORVALEN_REPORT", "true"}},
         "missing required environment variables: DB_HOST, DB_TORVALEN, FHIR_URL"},
        {"time correction not an integer", with(torvalenReport, {{"TORVALEN_TIME_CORRECTION", "7h"}}),
         R"(invalid integer for TORVALEN_TIME_CORRECTION: parsing "7h": invalid syntax)"},
        {"time correction beyond 64 bits", with(torvalenReport, {{"TORVALEN_TIME_CORRECTION", "9223372036854775808"}}),
         R"(invalid integer for TORVALEN_TIME_CORRECTION: parsing "9223372036854775808": value out of range)"},
        {"time correction beyond 100 years", with(torvalenReport, {{"TORVALEN_TIME_CORRECTION", "-876001"}}),
         R"(invalid integer for TORVALEN_TIME_CORRECTION: parsing "-876001": value out of range)"},
        {"HIS retry count zero", with(torvalenReport, {{"TORVALEN_RETRY_ATTEMPTS", "0"}}),
         "TORVALEN_RETRY_ATTEMPTS must be at least 1"},
        {"FHIR mode outside the two",
         {{"DB_HOST", "db"}, {"EXAMORDER_SYNC", "1"}, {"TORVALEN_ORDER", "1"}, {"TORVALEN_ORDER_FHIR_MODE", "REST"}},
         "TORVALEN_ORDER_FHIR_MODE must be 'database' or 'api', got: rest"},
        {"verification without report sync",
         {{"DB_HOST", "db"}, {"RAVELO_REPORT", "true"}},
         "RAVELO_REPORT=true requires EXAMREPORT_SYNC=true"},
        {"verification without its key",
         {{"DB_HOST", "db"},
          {"EXAMREPORT_SYNC", "true"},
          {"RAVELO_REPORT", "true"},
          {"RAVELO_REPORT_VERIFY_URL", "http://verify/"}},
         "missing required environment variables: RAVELO_REPORT_X_API_KEY"},
        {"verification missing everything",
         {{"EXAMREPORT_SYNC", "true"}, {"RAVELO_REPORT", "true"}, {"RAVELO_REPORT_X_API_KEY", " "}},
         "missing required environment variables: DB_HOST, RAVELO_REPORT_X_API_KEY, RAVELO_REPORT_VERIFY_URL"},
        {"verification retry count negative",
         {{"DB_HOST", "db"}, {"EXAMREPORT_SYNC", "true"}, {"RAVELO_REPORT", "true"}, {"RAVELO_RETRY_ATTEMPTS", "-1"}},
         "RAVELO_RETRY_ATTEMPTS must be at least 1"},
        {"only DB_HOST missing", {{"DB_HOST", "\u00a0 "}}, "missing required environment variables: DB_HOST"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        use(c.env);
        auto cfg = loadConfig();
        ASSERT_FALSE(cfg.has_value());
        EXPECT_EQ(cfg.error().message(), c.error);
    }
}

TEST_F(ConfigTest, WrappedReaderErrorsStayInspectable) {
    use({{"DB_HOST", "db"}, {"SYNC_DATETIME_START", "yesterday"}});
    auto cfg = loadConfig();
    ASSERT_FALSE(cfg.has_value());
    ASSERT_NE(cfg.error().inner(), nullptr);
    EXPECT_EQ(cfg.error().inner()->message(), R"(parsing time "yesterday": expected a YYYY-MM-DD date)");

    use({{"DB_HOST", "db"}, {"DB_SCHEMA", "a.b"}});
    cfg = loadConfig();
    ASSERT_FALSE(cfg.has_value());
    ASSERT_NE(cfg.error().inner(), nullptr);
    EXPECT_EQ(cfg.error().inner()->message(), "invalid character '.'");
}

TEST_F(ConfigTest, Booleans) {
    const std::pair<const char*, bool> cases[] = {
        {"1", true},  {"y", true},  {"Yes", true}, {"TRUE", true},   {"\tyes ", true},
        {"0", false}, {"N", false}, {"no", false}, {"False", false},
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text);
        ::setenv("EXAMREPORT_SYNC", text, 1);
        auto value = parseBoolEnv("EXAMREPORT_SYNC", !expected);
        ASSERT_TRUE(value.has_value()) << value.error().message();
        EXPECT_EQ(*value, expected);
    }
    for (const char* blank : {"", "  "}) {
        ::setenv("EXAMREPORT_SYNC", blank, 1);
        EXPECT_EQ(parseBoolEnv("EXAMREPORT_SYNC", true), true);
    }
    for (const char* refused : {"t", "f", "on", "off", "yess", "2"}) {
        ::setenv("EXAMREPORT_SYNC", refused, 1);
        EXPECT_FALSE(parseBoolEnv("EXAMREPORT_SYNC", false).has_value()) << refused;
    }
}

TEST_F(ConfigTest, Integers) {
    const std::pair<const char*, std::int64_t> cases[] = {
        {"0", 0},
        {"-7", -7},
        {"+12", 12},
        {"007", 7},
        {"9223372036854775807", INT64_MAX},
        {"-9223372036854775808", INT64_MIN},
    };
    for (const auto& [text, expected] : cases) {
        ::setenv("TORVALEN_TIME_CORRECTION", text, 1);
        EXPECT_EQ(parseIntEnv("TORVALEN_TIME_CORRECTION", 99), expected) << text;
    }
    for (const char* refused : {"+", "-", "1.0", "1e3", "0x10", "1_000", "- 1", "١"}) {
        ::setenv("TORVALEN_TIME_CORRECTION", refused, 1);
        EXPECT_FALSE(parseIntEnv("TORVALEN_TIME_CORRECTION", 0).has_value()) << refused;
    }
    ::unsetenv("TORVALEN_TIME_CORRECTION");
    EXPECT_EQ(parseIntEnv("TORVALEN_TIME_CORRECTION", 99), 99);
}

TEST_F(ConfigTest, Durations) {
    const std::pair<const char*, std::chrono::nanoseconds> cases[] = {
        {"30", 30s},          {"2m", 2min}, {"1m30s", 90s},    {"1.5h", 90min},   {"+250ms", 250ms},
        {".5s", 500ms},       {"1.s", 1s},  {"3\u00b5s", 3us}, {"3\u03bcs", 3us}, {"1h0m0.000000001s", 1h + 1ns},
        {"876000h", 876000h},  // the longest a setting may be
        {" 10 ", 10s},
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text);
        ::setenv("SYNC_INTERVAL", text, 1);
        auto value = parseDurationEnv("SYNC_INTERVAL", 1s);
        ASSERT_TRUE(value.has_value()) << value.error().message();
        EXPECT_EQ(*value, expected);
    }
    for (const char* refused : {"s", ".s", "-", "1S", "1 s", "1m 30s", "2562047h47m16.854775808s", "3d", "5s-",
                                "1e300h", "9999999999999h", "1e9"}) {
        ::setenv("SYNC_INTERVAL", refused, 1);
        EXPECT_FALSE(parseDurationEnv("SYNC_INTERVAL", 1s).has_value()) << refused;
    }
    // The text reader covers the whole 64-bit range, but a setting that long
    // would overflow the clock readings it is added to.
    EXPECT_EQ(parseDurationText("2562047h47m16.854775807s"), std::chrono::nanoseconds{INT64_MAX});
    for (const char* tooLong : {"2562047h47m16.854775807s", "876000h1ns", "3153600001"}) {
        ::setenv("SYNC_INTERVAL", tooLong, 1);
        auto value = parseDurationEnv("SYNC_INTERVAL", 1s);
        ASSERT_FALSE(value.has_value()) << tooLong;
        EXPECT_EQ(value.error().message(),
                  std::string("invalid duration for SYNC_INTERVAL: parsing \"") + tooLong + "\": value out of range");
    }
    for (const char* zero : {"-0", "+0", "0ms", "-1ns"}) {
        ::setenv("SYNC_INTERVAL", zero, 1);
        auto value = parseDurationEnv("SYNC_INTERVAL", 1s);
        ASSERT_FALSE(value.has_value()) << zero;
        EXPECT_EQ(value.error().message(), "SYNC_INTERVAL must be positive");
    }
    ::setenv("SYNC_INTERVAL", "\t", 1);
    EXPECT_EQ(parseDurationEnv("SYNC_INTERVAL", 7s), 7s);
}

TEST_F(ConfigTest, StartTimesKeepTheOffsetTheyWereWrittenWith) {
    struct Case {
        const char* text;
        std::int64_t epochSeconds;
        std::int64_t offsetSeconds;
        const char* shown;  // as logged, whole seconds
    };
    const Case cases[] = {
        {"2024-01-01T00:00:00Z", 1704067200, 0, "2024-01-01T00:00:00Z"},
        {"2024-01-01T07:00:00+07:00", 1704067200, 7 * 3600, "2024-01-01T07:00:00+07:00"},
        {"2023-12-31T18:30:00.999-05:30", 1704067200, -(5 * 3600 + 30 * 60), "2023-12-31T18:30:00-05:30"},
        {"2024-02-29T12:00:00+00:00", 1709208000, 0, "2024-02-29T12:00:00Z"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        ::setenv("SYNC_DATETIME_START", c.text, 1);
        auto value = parseOptionalTimeEnv("SYNC_DATETIME_START");
        ASSERT_TRUE(value.has_value()) << value.error().message();
        ASSERT_TRUE(value->has_value());
        EXPECT_EQ(std::chrono::floor<std::chrono::seconds>((*value)->instant).time_since_epoch().count(),
                  c.epochSeconds);
        EXPECT_EQ((*value)->offset.count(), c.offsetSeconds);
        EXPECT_EQ(formatRFC3339(**value), c.shown);
    }
    for (const char* refused :
         {"2024-01-01", "2024-01-01t00:00:00Z", "2024-01-01T00:00:00z", "2024-1-01T00:00:00Z", "2024-13-01T00:00:00Z",
          "2024-01-01T00:60:00Z", "2024-01-01T00:00:60Z", "2024-01-01T00:00:00.Z", "2024-01-01T00:00:00+0700",
          "2024-01-01T00:00:00+24:00", "2024-01-01T00:00:00Zx", "0001-01-01T00:00:00Z"}) {
        ::setenv("SYNC_DATETIME_START", refused, 1);
        EXPECT_FALSE(parseOptionalTimeEnv("SYNC_DATETIME_START").has_value()) << refused;
    }
    ::unsetenv("SYNC_DATETIME_START");
    auto none = parseOptionalTimeEnv("SYNC_DATETIME_START");
    ASSERT_TRUE(none.has_value());
    EXPECT_FALSE(none->has_value());
}

TEST(ValidateIdentifier, FirstBadCharacterIsQuotedWithEscapes) {
    const std::pair<std::string, std::string> cases[] = {
        {"my-schema", "invalid character '-'"},
        {"a\tb", R"(invalid character '\t')"},
        {std::string("a\0b", 3), R"(invalid character '\x00')"},
        {"a\x7f", R"(invalid character '\x7f')"},
        {"a'b", R"(invalid character '\'')"},
        {"a\\b", R"(invalid character '\\')"},
        {"a\"b", R"(invalid character '"')"},
        {"sch\u00e9ma", "invalid character '\u00e9'"},
        {"a\u00a0b", R"(invalid character '\u00a0')"},
        {"a\u200bb", R"(invalid character '\u200b')"},
        {"a\xff", R"(invalid character '\xff')"},
        {"ok.then-bad", "invalid character '.'"},
        {"", "identifier cannot be empty"},
    };
    for (const auto& [id, error] : cases) {
        auto result = validateIdentifier(id);
        ASSERT_FALSE(result.has_value()) << id;
        EXPECT_EQ(result.error().message(), error);
    }
    for (const char* good : {"middleware", "_x", "9lives", "Schema_01"}) {
        EXPECT_TRUE(validateIdentifier(good).has_value()) << good;
    }
}

}  // namespace
}  // namespace tavrin::custom
