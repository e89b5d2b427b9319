#include "common/time/zoned_time.hpp"

#include <gtest/gtest.h>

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
        {base + nanoseconds(123'456'780), -(hours(3) + minutes(30)), "2024-03-09T05:00:00.12345678-03:30",
         "2024-03-09T05:00:00-03:30"},
        {base, -hours(9), "2024-03-08T23:30:00-09:00", "2024-03-08T23:30:00-09:00"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(formatRFC3339Nano({c.instant, c.offset}), c.nano);
        EXPECT_EQ(formatRFC3339({c.instant, c.offset}), c.whole);
    }
}

}  // namespace
}  // namespace tavrin
