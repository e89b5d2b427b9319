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
    const Case cases[] = {
        {base, seconds(0), "2024-03-09T08:30:00Z", "2024-03-09T08:30:00Z"},
        {base + nanoseconds(500'000'000), seconds(0), "2024-03-09T08:30:00.5Z", "2024-03-09T08:30:00Z"},
        {base + nanoseconds(1), hours(7), "2024-03-09T15:30:00.000000001+07:00", "2024-03-09T15:30:00+07:00"},
        {base + nanoseconds(10), seconds(0), "2024-03-09T08:30:00.00000001Z", "2024-03-09T08:30:00Z"},
        {base + nanoseconds(999'999'999), seconds(0), "2024-03-09T08:30:00.999999999Z", "2024-03-09T08:30:00Z"},
        {base + nanoseconds(100'000'000), hours(5) + minutes(45), "2024-03-09T14:15:00.1+05:45",
         "2024-03-09T14:15:00+05:45"},
        {base + nanoseconds(123'456'780), -(hours(3) + minutes(30)), "2024-03-09T05:00:00.12345678-03:30",
         "2024-03-09T05:00:00-03:30"},
        {base, -hours(9), "2024-03-08T23:30:00-09:00", "2024-03-08T23:30:00-09:00"},
        // Before 1970 the fraction still counts up from the whole second below.
        {SysNanos{nanoseconds(-1)}, seconds(0), "1969-12-31T23:59:59.999999999Z", "1969-12-31T23:59:59Z"},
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
