/*
 * Runs parseTimeZone over a table of zone strings and checks either the offset or the exact error
 * text. A zone reads as hours, then optionally a dot and minutes, and the result has the opposite
 * sign: "7.3" means 7 hours 30 minutes and gives -(7h + 30min). A minute piece of one character
 * gets a "0" appended, so "5.5" is 50 minutes while "5.05" is 5.
 */
#include "standard/time_zone.hpp"

#include <gtest/gtest.h>

namespace tavrin {
namespace {

using namespace std::chrono_literals;

TEST(ParseTimeZone, OffsetsAndErrors) {
    const struct {
        const char* zone;
        // Not compared in rows that expect an error; they carry 0ns as filler.
        std::chrono::nanoseconds want;
        // The message quotes the rejected piece after one leading sign is taken off, so "+++7" is
        // reported as "++7".
        const char* wantError;  // nullptr: success
    } cases[] = {
        {"", 0ns, nullptr},
        {"0", 0ns, nullptr},
        {"00", 0ns, nullptr},
        {"-0", 0ns, nullptr},
        {"+7", -7h, nullptr},
        {"7", -7h, nullptr},
        {"-7", 7h, nullptr},
        {"7.3", -(7h + 30min), nullptr},
        {"5.3", -(5h + 30min), nullptr},
        {"5.5", -(5h + 50min), nullptr},
        {"-5.30", 5h + 30min, nullptr},
        {"-5.45", 5h + 45min, nullptr},
        {"+5.45.99", -(5h + 45min), nullptr},  // pieces after the second are ignored
        {"5.05", -(5h + 5min), nullptr},
        {"5.+", -5h, nullptr},  // one character gets a "0": "+0"
        {"5.-15", -(5h - 15min), nullptr},
        {"--7", -7h, nullptr},  // the first "-" is the zone's sign, the second the hours'
        {"+-7", 7h, nullptr},
        {"+", 0ns, "invalid hour format: "},
        {"-", 0ns, "invalid hour format: "},
        {"x", 0ns, "invalid hour format: x"},
        {".30", 0ns, "invalid hour format: "},
        {" 7", 0ns, "invalid hour format:  7"},
        {"7h", 0ns, "invalid hour format: 7h"},
        {"++7", -7h, nullptr},
        {"+++7", 0ns, "invalid hour format: ++7"},
        {"7.", 0ns, "invalid minute format: "},
        {"7.x", 0ns, "invalid minute format: x"},
        {"7.3x", 0ns, "invalid minute format: 3x"},
        {"7..3", 0ns, "invalid minute format: "},
        // Out of range for a 64-bit nanosecond count: refused, not wrapped.
        {"2562047", -2562047h, nullptr},
        {"2562048", 0ns, "invalid hour format: 2562048"},
        {"99999999999999999999", 0ns, "invalid hour format: 99999999999999999999"},
        {"1.153722868", 0ns, "invalid minute format: 153722868"},
        {"2562047.47", -(2562047h + 47min), nullptr},
        {"2562047.48", 0ns, "invalid minute format: 48"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("zone \"") + c.zone + "\"");
        auto got = parseTimeZone(c.zone);
        if (c.wantError != nullptr) {
            // ASSERT leaves the test at once, so error() is not reached on a result that holds a
            // value; the rows after a failed one do not run.
            ASSERT_FALSE(got.has_value()) << got->count();
            EXPECT_EQ(got.error().message(), c.wantError);
        } else {
            ASSERT_TRUE(got.has_value()) << got.error().message();
            EXPECT_EQ(*got, c.want);
        }
    }
}

}  // namespace
}  // namespace tavrin
