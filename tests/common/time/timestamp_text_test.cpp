#include "common/time/timestamp_text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tavrin {
namespace {

using namespace std::chrono;
using Fault = TimestampFault;

// One text read in each of the three forms: where they differ, and the first
// fault each one names.
TEST(TimestampText, EachSyntaxAcceptsItsOwnFormAndNamesTheFirstFault) {
    struct Case {
        const char* text;
        Fault rfc3339;
        Fault postgres;
        Fault local;
    };
    const Case cases[] = {
        {"2024-03-09T08:30:00Z", Fault::None, Fault::None, Fault::TrailingText},
        {"2024-03-09 08:30:00", Fault::Separator, Fault::None, Fault::None},
        {"2024-03-09", Fault::Separator, Fault::None, Fault::None},
        {"2024-03-09T08:30", Fault::Time, Fault::Time, Fault::None},
        {"2024-03-09T08:30:00.1234567891Z", Fault::None, Fault::Fraction, Fault::TrailingText},
        {"2024-03-09T08:30:00.Z", Fault::Fraction, Fault::Fraction, Fault::TrailingText},
        {"2024-03-09T08:30:00", Fault::Offset, Fault::None, Fault::None},
        {"2024-03-09T08:30:00+07", Fault::Offset, Fault::None, Fault::TrailingText},
        {"2024-03-09T08:30:00+24:00", Fault::OffsetRange, Fault::None, Fault::TrailingText},
        {"2024-03-09T08:30:00+07:60", Fault::OffsetRange, Fault::OffsetRange, Fault::TrailingText},
        {"2024-03-09T08:30:00+07:00:30", Fault::TrailingText, Fault::None, Fault::TrailingText},
        {"2024-03-09T08:30:00+7", Fault::Offset, Fault::Offset, Fault::TrailingText},
        {"10000-01-01", Fault::LongYear, Fault::LongYear, Fault::LongYear},
        {"2024-3-09", Fault::Date, Fault::Date, Fault::Date},
        {"2024-03-09x", Fault::Separator, Fault::Separator, Fault::Separator},
    };
    for (const Case& c : cases) {
        TimestampFields fields;
        EXPECT_EQ(scanTimestamp(c.text, kRFC3339Syntax, fields), c.rfc3339) << c.text;
        EXPECT_EQ(scanTimestamp(c.text, kPostgresTimestampSyntax, fields), c.postgres) << c.text;
        EXPECT_EQ(scanTimestamp(c.text, kLocalDateTimeSyntax, fields), c.local) << c.text;
    }
}

TEST(TimestampText, ReadsFieldsThenChecksRangesThenTheInstant) {
    const auto read = [](const char* text) { return readTimestampText(text, kRFC3339Syntax); };
    const TimestampReading west = read("2023-12-31T18:30:00.9999999999-05:30");
    ASSERT_EQ(west.fault, Fault::None);
    EXPECT_EQ(west.fields.offsetSeconds, -(5 * 3600 + 30 * 60));
    EXPECT_EQ(west.instant, SysNanos{sys_days{2024y / 1 / 1}} + 999'999'999ns);

    const std::pair<const char*, Fault> refused[] = {
        {"2024-13-01T00:00:00Z", Fault::Month},  {"2023-02-29T00:00:00Z", Fault::Day},
        {"2024-01-01T24:00:00Z", Fault::Hour},   {"2024-01-01T00:60:00Z", Fault::Minute},
        {"2024-01-01T00:00:60Z", Fault::Second}, {"1677-09-21T00:00:00Z", Fault::Year},
        {"2262-04-12T00:00:00Z", Fault::Year},   {"2024-13-32T25:00:00Z", Fault::Month},
    };
    for (const auto& [text, fault] : refused) EXPECT_EQ(read(text).fault, fault) << text;
}

}  // namespace
}  // namespace tavrin
