/*
 * Reads the time and duration arguments of the command line. parseTimeArgument decides by the
 * shape of the text: a date goes through the C library's local time conversion to an absolute
 * instant, and other text goes to parseDurationArgument and becomes a distance back from now. Bad
 * input comes back as an error that quotes the text.
 */
#include "admin/time_argument.hpp"

#include <ctime>
#include <string>

#include "common/config/env.hpp"
#include "common/time/timestamp_text.hpp"

namespace tavrin::admin {

namespace {

// "YYYY-MM-DD[(T| )HH:MM[:SS]]" as local time, or nullopt when the text has
// another form or names no real time (a 30th of February).
std::optional<double> localDateTime(std::string_view text) {
    TimestampFields fields;
    if (scanTimestamp(text, kLocalDateTimeSyntax, fields) != TimestampFault::None) return std::nullopt;
    const int year = fields.year, month = fields.month, day = fields.day;
    const int hour = fields.hour, minute = fields.minute, second = fields.second;
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    // -1 lets mktime find out whether summer time holds on that date; 0 would put summer times off
    // where the zone has it.
    tm.tm_isdst = -1;
    // mktime rewrites tm in place, so the check below compares it with the separate constants. The
    // hour is not compared, so one that a clock change shifts is accepted.
    const std::time_t t = std::mktime(&tm);
    // mktime rolls impossible fields over (31 April becomes 1 May): refuse those.
    if (t == static_cast<std::time_t>(-1) || tm.tm_year != year - 1900 || tm.tm_mon != month - 1 || tm.tm_mday != day ||
        tm.tm_min != minute || tm.tm_sec != second) {
        return std::nullopt;
    }
    return static_cast<double>(t);
}

}  // namespace

Result<std::chrono::seconds> parseDurationArgument(std::string_view text) {
    std::chrono::nanoseconds value{};
    if (text.size() > 1 && text.back() == 'd') {
        auto days = parseInteger(text.substr(0, text.size() - 1));
        // The upper bound also keeps the nanoseconds in range: 36500 days are about 3.15e18, and a
        // signed 64-bit count ends near 9.22e18.
        if (!days || *days <= 0 || *days > 36500) return fail("invalid duration \"" + std::string(text) + "\"");
        value = std::chrono::days(*days);
    } else {
        auto parsed = parseDurationText(text);
        if (!parsed || *parsed > kLongestDurationSetting) {
            return fail("invalid duration \"" + std::string(text) + "\"");
        }
        value = *parsed;
    }
    // The cast drops fractions, so half a second becomes 0 and is refused below.
    const auto whole = std::chrono::duration_cast<std::chrono::seconds>(value);
    if (whole.count() <= 0) return fail("duration \"" + std::string(text) + "\" must be at least one second");
    return whole;
}

Result<TimeArgument> parseTimeArgument(std::string_view text) {
    // The length test must come first, as it makes reading text[4] valid. Text that looks like a
    // date is never retried as a duration.
    if (text.size() >= 10 && text[4] == '-') {
        if (auto at = localDateTime(text)) return TimeArgument{false, *at};
        return fail("invalid time \"" + std::string(text) + "\"");
    }
    auto back = parseDurationArgument(text);
    if (!back) {
        return fail("invalid time \"" + std::string(text) +
                    "\" (a date such as 2026-12-16 or 2026-12-16T08:00, or a duration such as 2h, 30m, 1d)");
    }
    return TimeArgument{true, static_cast<double>(back->count())};
}

}  // namespace tavrin::admin
