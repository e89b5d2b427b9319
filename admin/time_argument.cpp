#include "admin/time_argument.hpp"

#include <cctype>
#include <ctime>
#include <string>

#include "common/config/env.hpp"

namespace tavrin::admin {

namespace {

// The digits of `text` at [pos, pos + n) as a number, or -1.
int digitsAt(std::string_view text, std::size_t pos, std::size_t n) {
    if (pos + n > text.size()) return -1;
    int value = 0;
    for (std::size_t i = pos; i < pos + n; ++i) {
        if (!std::isdigit(static_cast<unsigned char>(text[i]))) return -1;
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

// "YYYY-MM-DD[(T| )HH:MM[:SS]]" as local time, or nullopt when the text has
// another form or names no real time (a 30th of February).
std::optional<double> localDateTime(std::string_view text) {
    const int year = digitsAt(text, 0, 4), month = digitsAt(text, 5, 2), day = digitsAt(text, 8, 2);
    if (year < 0 || month < 0 || day < 0 || text[4] != '-' || text[7] != '-') return std::nullopt;
    int hour = 0, minute = 0, second = 0;
    if (text.size() != 10) {
        if (text.size() != 16 && text.size() != 19) return std::nullopt;
        if ((text[10] != 'T' && text[10] != ' ') || text[13] != ':') return std::nullopt;
        hour = digitsAt(text, 11, 2);
        minute = digitsAt(text, 14, 2);
        if (text.size() == 19) {
            if (text[16] != ':') return std::nullopt;
            second = digitsAt(text, 17, 2);
        }
        if (hour < 0 || minute < 0 || second < 0) return std::nullopt;
    }
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    tm.tm_isdst = -1;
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
        if (!days || *days <= 0 || *days > 36500) return fail("invalid duration \"" + std::string(text) + "\"");
        value = std::chrono::days(*days);
    } else {
        auto parsed = parseDurationText(text);
        if (!parsed || *parsed > kLongestDurationSetting) {
            return fail("invalid duration \"" + std::string(text) + "\"");
        }
        value = *parsed;
    }
    const auto whole = std::chrono::duration_cast<std::chrono::seconds>(value);
    if (whole.count() <= 0) return fail("duration \"" + std::string(text) + "\" must be at least one second");
    return whole;
}

Result<TimeArgument> parseTimeArgument(std::string_view text) {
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
