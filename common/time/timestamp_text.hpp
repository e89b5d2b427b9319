#pragma once

// One scanner for the date-and-time texts the programs read: RFC 3339 start
// times, PostgreSQL's text output of timestamp columns, and local date-times
// given as arguments. A TimestampSyntax says which parts a text may or must
// have after its "YYYY-MM-DD"; the scanner reads the fields and names the
// first fault, and each caller words faults its own way.

#include <cstdint>
#include <optional>
#include <string_view>

#include "common/time/zoned_time.hpp"

namespace tavrin {

struct TimestampSyntax {
    // The characters one of which stands between the date and the time.
    std::string_view timeSeparators;
    // Whether the date alone is a whole text (midnight).
    bool dateAlone = false;
    // Whether ":ss" may be left out of the time (zero seconds).
    bool secondsOptional = false;
    enum class Fraction {
        None,       // no fraction of a second
        UpToNine,   // "." and one to nine digits
        AnyLength,  // "." and one or more digits; those past the ninth are dropped
    };
    Fraction fraction = Fraction::None;
    enum class Offset {
        None,      // no UTC offset
        Optional,  // "Z" or ±HH[:MM[:SS]] may follow, any two-digit hours
        Required,  // "Z" or ±hh:mm must follow, hours under 24
    };
    Offset offset = Offset::None;
};

// "YYYY-MM-DDThh:mm:ss[.f…](Z|±hh:mm)"
inline constexpr TimestampSyntax kRFC3339Syntax{"T", false, false, TimestampSyntax::Fraction::AnyLength,
                                                TimestampSyntax::Offset::Required};
// How PostgreSQL prints a date, timestamp or timestamptz with DateStyle ISO:
// "YYYY-MM-DD[( |T)HH:MM:SS[.f]{1,9}[Z|±HH[:MM[:SS]]]]".
inline constexpr TimestampSyntax kPostgresTimestampSyntax{" T", true, false, TimestampSyntax::Fraction::UpToNine,
                                                          TimestampSyntax::Offset::Optional};
// A wall-clock time without zone: "YYYY-MM-DD[(T| )HH:MM[:SS]]".
inline constexpr TimestampSyntax kLocalDateTimeSyntax{"T ", true, true, TimestampSyntax::Fraction::None,
                                                      TimestampSyntax::Offset::None};

// The fields as written; their ranges are not checked by the scan.
struct TimestampFields {
    int year = 0;
    int month = 0;
    int day = 0;
    int hour = 0;
    int minute = 0;
    int second = 0;
    std::int64_t nanos = 0;
    std::optional<int> offsetSeconds;  // east of UTC, when written ("Z" is zero)
};

enum class TimestampFault {
    None,
    // Faults of the text's form, in reading order.
    Date,          // no "YYYY-MM-DD" at the start
    LongYear,      // the year has a fifth digit
    Separator,     // nothing, or not a separator, after the date
    Time,          // no hh:mm:ss (hh:mm where seconds are optional) after it
    Fraction,      // a point without digits, or more digits than allowed
    Offset,        // a required offset missing, or one of another form
    OffsetRange,   // offset hours, minutes or seconds past their range
    TrailingText,  // text after the last part
    // Fields out of range, in the order they are checked.
    Month,
    Day,
    Hour,
    Minute,
    Second,
    Year,  // the instant is beyond 64-bit nanoseconds since 1970 (years 1678 to 2261)
};

// Reads `text` in `syntax` into `fields`. The first fault of form, or None.
TimestampFault scanTimestamp(std::string_view text, const TimestampSyntax& syntax, TimestampFields& fields);

// The first field out of its range (Month, Day, Hour, Minute, Second), or None.
TimestampFault checkTimestampFields(const TimestampFields& fields);

// The instant the fields name, their offset taken off; nullopt when it is
// beyond 64-bit nanoseconds since 1970.
std::optional<SysNanos> instantOf(const TimestampFields& fields);

// All three in turn: the fields and their instant, or the first fault.
struct TimestampReading {
    TimestampFault fault = TimestampFault::None;
    TimestampFields fields;
    SysNanos instant{};
};
TimestampReading readTimestampText(std::string_view text, const TimestampSyntax& syntax);

}  // namespace tavrin
