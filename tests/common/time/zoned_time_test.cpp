#include "common/time/zoned_time.hpp"

#include <gtest/gtest.h>

#include "tests/support/local_zone.hpp"

namespace tavrin {
namespace {

using namespace std::chrono;

TEST(ZonedTime, FormatsRfc3339) {
    const SysNanos base{seconds(1709973000)};  // 2024-03-09T08:30:00Z
    struct Case {
        SysNanos instant;
        seconds offset;
        const char* nano;
        const char* whole;
    };
    // The fifth case steps back across the change, within the second before it.
    const Case cases[] = {
        {spring - seconds(1), hours(-5)},
        {spring - nanoseconds(1), hours(-5)},
        {spring, hours(-4)},
        {spring + nanoseconds(1), hours(-4)},
        {spring - nanoseconds(1), hours(-5)},
        {autumn - seconds(1), hours(-4)},
        {autumn - nanoseconds(1), hours(-4)},
        {autumn, hours(-5)},
        {autumn - nanoseconds(1), hours(-4)},
        {autumn + seconds(1), hours(-5)},
    };
    for (const Case& c : cases) {
        const ZonedTime t{c.instant, c.offset};
        EXPECT_EQ(formatRFC3339Nano(t), c.nano);
        EXPECT_EQ(formatRFC3339(t), c.whole);
        std::string appended = "time=";
        appendRFC3339Nano(appended, t);
        EXPECT_EQ(appended, std::string("time=") + c.nano);
    }
}

// Each thread remembers the offset of the last second it asked about; asking
// second by second across a change of offset must still give each instant its
// own offset, in either direction.
TEST(ZonedTime, LocalOffsetFollowsDaylightSavingChangesSecondBySecond) {
    const testing::ScopedLocalZone zone("EST5EDT,M3.2.0,M11.1.0");
    const SysNanos spring{seconds(1710054000)};  // 2024-03-10T07:00:00Z: 02:00 EST becomes 03:00 EDT
    const SysNanos autumn{seconds(1730613600)};  // 2024-11-03T06:00:00Z: 02:00 EDT becomes 01:00 EST
    struct Case {
        SysNanos instant;
        hours offset;
    };
    const Case cases[] = {
        {spring - seconds(1), hours(-5)},
        {spring - nanoseconds(1), hours(-5)},
        {spring, hours(-4)},
        {spring + nanoseconds(1), hours(-4)},
        {spring - nanoseconds(1), hours(-5)},  // back across the change, within
                                               // the second before
        {autumn - seconds(1), hours(-4)},
        {autumn - nanoseconds(1), hours(-4)},
        {autumn, hours(-5)},
        {autumn - nanoseconds(1), hours(-4)},
        {autumn + seconds(1), hours(-5)},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(localOffsetAt(c.instant), c.offset) << c.instant.time_since_epoch().count();
    }
}

TEST(ZonedTime, ChangingTheZoneReachesAnOffsetAlreadyLookedUp) {
    const SysNanos instant{seconds(1709973000)};
    const testing::ScopedLocalZone utc("UTC0");
    EXPECT_EQ(localOffsetAt(instant), seconds(0));
    {
        const testing::ScopedLocalZone india("<+0530>-5:30");
        EXPECT_EQ(localOffsetAt(instant), hours(5) + minutes(30));
    }
    EXPECT_EQ(localOffsetAt(instant), seconds(0));
}

}  // namespace
}  // namespace tavrin
