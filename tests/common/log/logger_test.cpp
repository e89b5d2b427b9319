#include "common/log/logger.hpp"

#include <cstdlib>
#include <ctime>
#include <map>
#include <regex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/log_capture.hpp"

namespace tavrin::log {
namespace {

using testing::LogCapture;

// Everything after the "time" member, which changes from run to run.
std::string afterTime(const std::string& line) {
    const auto level = line.find(",\"level\"");
    return "{" + line.substr(level + 1);
}

TEST(Logger, WritesMembersInOrderWithBoundThenCallAttributes) {
    LogCapture capture;
    const Logger child = capture.logger().with("customer", "rsx", "type", "torvalen_order");
    child.info("ℹ️ ✔️ done", "id", 42, "status", "ok");

    const auto raw = capture.rawLines();
    ASSERT_EQ(raw.size(), 1u);
    EXPECT_TRUE(raw[0].starts_with("{\"time\":\"")) << raw[0];
    EXPECT_EQ(afterTime(raw[0]),
              R"({"level":"INFO","msg":"ℹ️ ✔️ done","customer":"rsx","type":"torvalen_order","id":42,"status":"ok"})");
}

TEST(Logger, ChildLoggersStackTheirAttributesAndLeaveTheParentAlone) {
    LogCapture capture;
    const Logger parent = capture.logger();
    const Logger grandchild = parent.with("a", 1).with("b", 2);
    grandchild.warn("⚠️ x");
    parent.error("❌ y");
    const auto raw = capture.rawLines();
    ASSERT_EQ(raw.size(), 2u);
    EXPECT_EQ(afterTime(raw[0]), R"({"level":"WARN","msg":"⚠️ x","a":1,"b":2})");
    EXPECT_EQ(afterTime(raw[1]), R"({"level":"ERROR","msg":"❌ y"})");
}

struct Record {
    int field = 7;
};
void to_json(nlohmann::json& j, const Record& r) { j = {{"field", r.field}}; }

TEST(Logger, WritesEachValueKind) {
    LogCapture capture;
    const std::optional<std::string> absent;
    const std::optional<int> present = 5;
    const ZonedTime when{SysNanos{std::chrono::seconds(1710000000)} + std::chrono::nanoseconds(120),
                         std::chrono::hours(7)};
    capture.logger().debug("⚙️ kinds", "text", std::string("a\"b\\c\n"), "int", -3, "uint", 18446744073709551615ull,
                           "float", 1.5, "whole_float", 2.0, "bool", true, "duration",
                           std::chrono::milliseconds(1500), "time", when, "error", Error("boom: inner"), "absent",
                           absent, "present", present, "null", nullptr, "list", std::vector<int>{1, 2}, "map",
                           std::map<std::string, int>{{"b", 2}, {"a", 1}}, "record", Record{}, "json",
                           nlohmann::json::parse(R"({"z":null})"));
    const auto raw = capture.rawLines();
    ASSERT_EQ(raw.size(), 1u);
    EXPECT_EQ(afterTime(raw[0]),
              R"({"level":"DEBUG","msg":"⚙️ kinds","text":"a\"b\\c\n","int":-3,"uint":18446744073709551615,)"
              R"("float":1.5,"whole_float":2,"bool":true,"duration":1500000000,)"
              R"("time":"2024-03-09T23:00:00.00000012+07:00","error":"boom: inner","absent":null,"present":5,)"
              R"("null":null,"list":[1,2],"map":{"a":1,"b":2},"record":{"field":7},"json":{"z":null}})");
}

TEST(Logger, ReplacesInvalidUtf8EverywhereAndKeepsTheLineValid) {
    LogCapture capture;
    const std::string bad = "ok\xff\xc3(";
    capture.logger().with(bad, bad).error(bad, "key", bad, "json", nlohmann::json(bad), "control", std::string("\x01", 1));
    const auto raw = capture.rawLines();
    ASSERT_EQ(raw.size(), 1u);
    const auto parsed = nlohmann::json::parse(raw[0]);  // throws on a broken line
    EXPECT_EQ(parsed["msg"], "ok\uFFFD\uFFFD(");
    EXPECT_EQ(parsed["key"], "ok\uFFFD\uFFFD(");
    EXPECT_EQ(parsed["ok\uFFFD\uFFFD("], "ok\uFFFD\uFFFD(");
    EXPECT_EQ(parsed["json"], "ok\uFFFD\uFFFD(");
    EXPECT_NE(raw[0].find(R"("control":"\u0001")"), std::string::npos);
}

TEST(Logger, DropsLinesBelowItsMinimumLevel) {
    LogCapture capture(Level::Warn);
    capture.logger().debug("d");
    capture.logger().info("i");
    capture.logger().warn("w");
    capture.logger().error("e");
    EXPECT_EQ(capture.messages(), (std::vector<std::string>{"w", "e"}));
}

TEST(Logger, TimeIsLocalRfc3339WithTrimmedFraction) {
    ::setenv("TZ", "<+0530>-5:30", 1);
    ::tzset();
    LogCapture capture;
    capture.logger().info("x");
    const auto line = capture.lines().at(0);
    const std::string time = line["time"];
    EXPECT_TRUE(std::regex_match(time, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{0,8}[1-9])?\+05:30)"))) << time;
    ::unsetenv("TZ");
    ::tzset();
}

TEST(Logger, WholeLinesNeverInterleave) {
    LogCapture capture;
    const std::string payload(3000, 'x');
    std::vector<std::jthread> writers;
    for (int t = 0; t < 8; ++t) {
        writers.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) capture.logger().info("m", "t", t, "payload", payload);
        });
    }
    writers.clear();
    const auto lines = capture.lines();  // every line parses
    EXPECT_EQ(lines.size(), 1600u);
}

TEST(LogLevel, SettingsTable) {
    struct Case {
        const char* setting;
        Level standard;  // only lower-cased
        Level custom;    // trimmed, then lower-cased
    };
    const Case cases[] = {
        {"", Level::Info, Level::Info},
        {"debug", Level::Debug, Level::Debug},
        {"DEBUG", Level::Debug, Level::Debug},
        {"Debug", Level::Debug, Level::Debug},
        {"info", Level::Info, Level::Info},
        {"warn", Level::Warn, Level::Warn},
        {"Warning", Level::Warn, Level::Warn},
        {"err", Level::Error, Level::Error},
        {"ERROR", Level::Error, Level::Error},
        {"trace", Level::Info, Level::Info},
        {"fatal", Level::Info, Level::Info},
        {" debug", Level::Info, Level::Debug},
        {"warn\t", Level::Info, Level::Warn},
        {"\u00A0error\u3000", Level::Info, Level::Error},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(parseLogLevel(c.setting, LevelSetting::LowerCaseOnly), c.standard) << '"' << c.setting << '"';
        EXPECT_EQ(parseLogLevel(c.setting, LevelSetting::TrimAndLowerCase), c.custom) << '"' << c.setting << '"';
    }
}

}  // namespace
}  // namespace tavrin::log
