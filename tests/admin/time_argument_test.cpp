// The time and duration arguments, read in a fixed zone.

#include <gtest/gtest.h>

#include "admin/time_argument.hpp"
#include "tests/support/local_zone.hpp"

namespace tavrin::admin {
namespace {

TEST(TimeArgumentTest, DatesAreLocalAndDurationsReachBackFromNow) {
    const testing::ScopedLocalZone zone("WIB-7");  // UTC+7
    struct Case {
        const char* text;
        bool relative;
        double seconds;
    };
    const Case cases[] = {
        {"2026-12-16", false, 1797354000},        // 2026-12-15T17:00:00Z
        {"2026-12-16T08:00", false, 1797382800},  // 01:00Z
        {"2026-12-16 08:00:30", false, 1797382830},
        {"2h", true, 7200},
        {"30m", true, 1800},
        {"1d", true, 86400},
        {"1h30m", true, 5400},
    };
    for (const auto& c : cases) {
        auto t = parseTimeArgument(c.text);
        ASSERT_TRUE(t) << c.text << ": " << t.error().message();
        EXPECT_EQ(t->relative, c.relative) << c.text;
        EXPECT_EQ(t->seconds, c.seconds) << c.text;
    }
}

TEST(TimeArgumentTest, RefusesWhatNamesNoTimeOrNoPositiveDuration) {
    for (const char* text : {"", "2026-02-30", "2026-12-16T25:00", "2026-12-16T08", "2026-12-16X08:00", "16-12-2026",
                             "2026-1-16", "yesterday", "0s", "-2h", "0d", "1.5d", "2", "500ms"}) {
        EXPECT_FALSE(parseTimeArgument(text)) << text;
    }
}

}  // namespace
}  // namespace tavrin::admin
