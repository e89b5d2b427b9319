/*
 * Turns the text of a timestamp into an instant in three stages: scanning the syntax into fields,
 * checking the calendar and clock ranges, and computing nanoseconds since 1970. The scanners share
 * one cursor and run in the order of the text, date first, then time of day, then offset, each
 * starting where the last one stopped. The first fault ends the reading and is what the caller
 * gets. Ranges of the date and time are left to the second stage, while those of the offset are
 * checked during the scan.
 */
#include "common/time/timestamp_text.hpp"

#include <chrono>
#include <limits>

#include "common/text/ascii.hpp"

namespace tavrin {

namespace chr = std::chrono;

namespace {

// A cursor over the text of one timestamp.
class TimestampCursor {
public:
    explicit TimestampCursor(std::string_view text) : text_(text) {}

    bool atEnd() const { return pos_ == text_.size(); }
    bool peek(char c) const { return pos_ < text_.size() && text_[pos_] == c; }
    bool peekDigit() const { return pos_ < text_.size() && text::isASCIIDigit(text_[pos_]); }
    bool take(char c) {
        if (!peek(c)) return false;
        ++pos_;
        return true;
    }
    // Any one of the characters of `set`.
    bool takeAny(std::string_view set) {
        if (atEnd() || set.find(text_[pos_]) == std::string_view::npos) return false;
        ++pos_;
        return true;
    }
    // Exactly `count` digits.
    std::optional<int> digits(std::size_t count) {
        // The subtraction cannot wrap, because the cursor never moves past the end. A failed read
        // leaves the cursor where it was.
        if (text_.size() - pos_ < count) return std::nullopt;
        int value = 0;
        for (std::size_t i = 0; i < count; ++i) {
            const char c = text_[pos_ + i];
            if (!text::isASCIIDigit(c)) return std::nullopt;
            value = value * 10 + (c - '0');
        }
        pos_ += count;
        return value;
    }
    // One or more digits of a fraction of a second as nanoseconds (those past
    // the ninth dropped), with their count; nullopt when there is none.
    std::optional<std::pair<std::int64_t, std::size_t>> fraction() {
        std::int64_t nanos = 0;
        std::size_t count = 0;
        // Digits past the ninth are still consumed, so that an offset after them is found; they
        // are cut off, not rounded.
        for (; peekDigit(); ++pos_, ++count) {
            if (count < 9) nanos = nanos * 10 + (text_[pos_] - '0');
        }
        if (count == 0) return std::nullopt;
        // Scales a short fraction up to nanoseconds: "25" is read as 25 and needs seven more zeros
        // to become 250000000.
        for (std::size_t i = count; i < 9; ++i) nanos *= 10;
        return std::pair{nanos, count};
    }

private:
    std::string_view text_;
    std::size_t pos_ = 0;
};

TimestampFault scanDate(TimestampCursor& in, TimestampFields& fields) {
    const auto year = in.digits(4);
    if (!year) return TimestampFault::Date;
    // A fifth digit in a row gets a fault of its own, so "12024-01-02" is told apart from text
    // that is no date at all.
    if (!in.take('-')) return in.peekDigit() ? TimestampFault::LongYear : TimestampFault::Date;
    const auto month = in.digits(2);
    if (!month || !in.take('-')) return TimestampFault::Date;
    const auto day = in.digits(2);
    if (!day) return TimestampFault::Date;
    // The fields are written only once the whole date has been read, so a fault here leaves them
    // untouched.
    fields.year = *year;
    fields.month = *month;
    fields.day = *day;
    return TimestampFault::None;
}

TimestampFault scanTimeOfDay(TimestampCursor& in, const TimestampSyntax& syntax, TimestampFields& fields) {
    const auto hour = in.digits(2);
    if (!hour || !in.take(':')) return TimestampFault::Time;
    const auto minute = in.digits(2);
    if (!minute) return TimestampFault::Time;
    fields.hour = *hour;
    fields.minute = *minute;
    if (in.take(':')) {
        const auto second = in.digits(2);
        if (!second) return TimestampFault::Time;
        fields.second = *second;
    } else if (!syntax.secondsOptional) {
        return TimestampFault::Time;
    }
    // Where the syntax has no fraction, a "." is left unread, and the caller meets it as
    // unexpected text after the time.
    if (syntax.fraction == TimestampSyntax::Fraction::None || !in.take('.')) return TimestampFault::None;
    const auto fraction = in.fraction();
    // A "." without a digit after it is a fault, and so is a tenth digit under UpToNine.
    if (!fraction || (syntax.fraction == TimestampSyntax::Fraction::UpToNine && fraction->second > 9)) {
        return TimestampFault::Fraction;
    }
    fields.nanos = fraction->first;
    return TimestampFault::None;
}

// The offset's magnitude after its sign, in seconds.
TimestampFault scanOffsetMagnitude(TimestampCursor& in, TimestampSyntax::Offset form, int& seconds) {
    const auto hours = in.digits(2);
    if (!hours) return TimestampFault::Offset;
    int minutes = 0;
    int secs = 0;
    // The required form needs both hours and minutes with a colon between them, so "+0200" is a
    // fault. In the other form the minutes may be left out, and seconds may follow them.
    if (form == TimestampSyntax::Offset::Required) {
        const auto written = in.take(':') ? in.digits(2) : std::nullopt;
        if (!written) return TimestampFault::Offset;
        if (*hours > 23 || *written > 59) return TimestampFault::OffsetRange;
        minutes = *written;
    } else if (in.take(':')) {
        const auto written = in.digits(2);
        if (!written) return TimestampFault::Offset;
        if (*written > 59) return TimestampFault::OffsetRange;
        minutes = *written;
        if (in.take(':')) {
            const auto writtenSeconds = in.digits(2);
            if (!writtenSeconds) return TimestampFault::Offset;
            if (*writtenSeconds > 59) return TimestampFault::OffsetRange;
            secs = *writtenSeconds;
        }
    }
    // "05:30" gives 5 * 3600 + 30 * 60 = 19800.
    seconds = *hours * 3600 + minutes * 60 + secs;
    return TimestampFault::None;
}

TimestampFault scanOffset(TimestampCursor& in, TimestampSyntax::Offset form, TimestampFields& fields) {
    // Nothing is consumed here, so a "Z" or a sign after the time ends up as trailing text.
    if (form == TimestampSyntax::Offset::None) return TimestampFault::None;
    if (in.take('Z')) {
        fields.offsetSeconds = 0;
        return TimestampFault::None;
    }
    if (!in.peek('+') && !in.peek('-')) {
        // Without a required offset its absence is no fault: `offsetSeconds` is not set, and
        // instantOf counts an unset offset as zero.
        return form == TimestampSyntax::Offset::Required ? TimestampFault::Offset : TimestampFault::None;
    }
    // The sign is known to be there, so when it is not "-" the next line consumes a "+".
    const bool west = in.take('-');
    if (!west) in.take('+');
    int magnitude = 0;
    if (const auto fault = scanOffsetMagnitude(in, form, magnitude); fault != TimestampFault::None) return fault;
    fields.offsetSeconds = west ? -magnitude : magnitude;
    return TimestampFault::None;
}

}  // namespace

// On a fault, `fields` may hold the parts read before it, so they count only when the result is
// None. Even then their ranges are unchecked: "2024-13-45" scans without a fault when a date alone
// is allowed.
TimestampFault scanTimestamp(std::string_view text, const TimestampSyntax& syntax, TimestampFields& fields) {
    TimestampCursor in(text);
    if (const auto fault = scanDate(in, fields); fault != TimestampFault::None) return fault;
    // A date alone ends here and leaves the time fields as the caller passed them. When it is not
    // allowed, the missing separator is the fault.
    if (in.atEnd() && syntax.dateAlone) return TimestampFault::None;
    if (!in.takeAny(syntax.timeSeparators)) return TimestampFault::Separator;
    if (const auto fault = scanTimeOfDay(in, syntax, fields); fault != TimestampFault::None) return fault;
    if (const auto fault = scanOffset(in, syntax.offset, fields); fault != TimestampFault::None) return fault;
    return in.atEnd() ? TimestampFault::None : TimestampFault::TrailingText;
}

TimestampFault checkTimestampFields(const TimestampFields& fields) {
    const chr::year_month_day date{chr::year{fields.year}, chr::month{static_cast<unsigned>(fields.month)},
                                   chr::day{static_cast<unsigned>(fields.day)}};
    // The month is checked before the whole date, so that month 13 is reported as the month and
    // not as a bad day.
    if (fields.month < 1 || fields.month > 12) return TimestampFault::Month;
    // Knows the length of each month and leap years: 2023-02-29 fails, 2024-02-29 passes.
    if (!date.ok()) return TimestampFault::Day;
    if (fields.hour > 23) return TimestampFault::Hour;
    if (fields.minute > 59) return TimestampFault::Minute;
    // A leap second written as 60 is refused.
    if (fields.second > 59) return TimestampFault::Second;
    return TimestampFault::None;
}

// The fields must have passed checkTimestampFields, since the conversion to days relies on a real
// month and day.
std::optional<SysNanos> instantOf(const TimestampFields& fields) {
    const chr::year_month_day date{chr::year{fields.year}, chr::month{static_cast<unsigned>(fields.month)},
                                   chr::day{static_cast<unsigned>(fields.day)}};
    const std::int64_t days = chr::sys_days{date}.time_since_epoch().count();
    const std::int64_t secondOfDay = fields.hour * 3600 + fields.minute * 60 + fields.second;
    // Local time minus its offset is UTC: 12:00 at +02:00 is 43200 - 7200 = 36000, which is 10:00.
    const std::int64_t seconds = days * 86'400 + secondOfDay - fields.offsetSeconds.value_or(0);
    // Nanoseconds since 1970 in 64 bits reach from 1677-09-21 to 2262-04-11.
    constexpr std::int64_t kLimit = std::numeric_limits<std::int64_t>::max() / 1'000'000'000 - 1;
    // The limit is one second short of the largest whole second, 9223372036, because adding a
    // fraction such as .999999999 to that one would overflow 64 bits.
    if (seconds < -kLimit || seconds > kLimit) return std::nullopt;
    // The fraction counts forward before 1970 too: second -1 with 500000000 nanoseconds is half a
    // second before the epoch.
    return SysNanos{chr::seconds{seconds} + chr::nanoseconds{fields.nanos}};
}

TimestampReading readTimestampText(std::string_view text, const TimestampSyntax& syntax) {
    TimestampReading reading;
    reading.fault = scanTimestamp(text, syntax, reading.fields);
    if (reading.fault == TimestampFault::None) reading.fault = checkTimestampFields(reading.fields);
    if (reading.fault != TimestampFault::None) return reading;
    // `instant` is set only on success. Fields that are valid but too far from 1970 for 64 bits,
    // as in the year 9999, are reported as a fault of the year.
    if (const auto instant = instantOf(reading.fields)) {
        reading.instant = *instant;
    } else {
        reading.fault = TimestampFault::Year;
    }
    return reading;
}

}  // namespace tavrin
