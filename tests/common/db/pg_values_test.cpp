#include "common/db/pg_values.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tavrin::db {
namespace {

using namespace std::chrono;

TEST(ReadTimestamp, ReadsEveryTextFormPostgresPrints) {
    const SysNanos base{sys_days{2024y / 3 / 9} + 8h + 30min};
    struct Case {
        const char* text;
        SysNanos instant;
        bool utc;  // wall clock read as UTC; otherwise an instant in the local zone
    };
    const Case cases[] = {
        {"2024-03-09 08:30:00", base, true},
        {"2024-03-09 08:30:00.5", base + 500ms, true},
        {"2024-03-09 08:30:00.000001", base + 1us, true},
        {"2024-03-09", sys_days{2024y / 3 / 9}, true},
        {"2024-03-09 08:30:00+07", base - 7h, false},
        {"2024-03-09 08:30:00.25+05:30", base + 250ms - 5h - 30min, false},
        {"2024-03-09 08:30:00-03:30", base + 3h + 30min, false},
        {"1890-01-01 00:00:00+07:07:12", SysNanos{sys_days{1890y / 1 / 1}} - 7h - 7min - 12s, false},
        {"1969-12-31 23:59:59.5", SysNanos{-500ms}, true},
    };
    for (const Case& c : cases) {
        auto t = readTimestamp(c.text);
        ASSERT_TRUE(t) << c.text << ": " << t.error().message();
        EXPECT_EQ(t->instant, c.instant) << c.text;
        EXPECT_EQ(t->offset, c.utc ? seconds(0) : localOffsetAt(c.instant)) << c.text;
    }
}

TEST(ReadTimestamp, RefusesWhatCannotBeAPointInTime) {
    for (const char* text : {"", "infinity", "-infinity", "2024-03-09 08:30:00 BC", "2024-02-30", "2024-03-09 24:00:00",
                             "2024-3-9", "2024-03-09 08:30", "2024-03-09 08:30:00.", "2024-03-09 08:30:00.1234567890",
                             "2024-03-09 08:30:00+7", "2024-03-09x"}) {
        auto t = readTimestamp(text);
        ASSERT_FALSE(t) << text;
        EXPECT_EQ(t.error().message(), std::string("cannot read \"") + text + "\" as a timestamp");
    }
    for (const char* text : {"10000-01-01", "2262-04-12 00:00:00", "1677-09-21 00:00:00"}) {
        auto t = readTimestamp(text);
        ASSERT_FALSE(t) << text;
        EXPECT_EQ(t.error().message(), std::string("timestamp \"") + text + "\" is out of the supported range");
    }
}

TEST(ReadNumbers, WholeTextMustBeANumberInRange) {
    EXPECT_EQ(readInt64("-9223372036854775808").value(), INT64_MIN);
    EXPECT_EQ(readInt16("-32768").value(), -32768);
    for (const char* text : {"", "1.5", "12 ", "+1", "9223372036854775808"}) EXPECT_FALSE(readInt64(text)) << text;
    EXPECT_FALSE(readInt16("32768"));
    EXPECT_EQ(readBool("t").value(), true);
    EXPECT_EQ(readBool("f").value(), false);
    EXPECT_FALSE(readBool("true"));
}

}  // namespace
}  // namespace tavrin::db
