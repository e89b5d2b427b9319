#include "custom/config.hpp"

#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/config/env.hpp"
#include "common/text/unicode.hpp"

namespace tavrin::custom {

namespace chr = std::chrono;

namespace {

// ---------------------------------------------------------------------------
// Quoting, for error texts that show a value or a character.

constexpr char kHex[] = "0123456789abcdef";

void appendHex(std::string& out, std::uint32_t value, int digits) {
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(value >> shift) & 0xF];
}

void appendUtf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// Characters that would be invisible or misleading in a message: controls,
// white space other than the ASCII space, format characters (zero-width and
// direction marks, the byte-order mark), private-use code points and
// non-characters.
bool isPrintable(char32_t c) {
    if (c < 0x80) return c >= 0x20 && c != 0x7F;
    if (c <= 0x9F) return false;
    if (text::isSpace(c)) return false;
    if (c == 0x00AD || c == 0x061C || c == 0x180E || (c >= 0x0600 && c <= 0x0605) || c == 0x06DD || c == 0x070F ||
        (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) || (c >= 0x2060 && c <= 0x2064) ||
        (c >= 0x2066 && c <= 0x206F) || c == 0xFEFF || (c >= 0xFFF9 && c <= 0xFFFB) || c == 0xE0001 ||
        (c >= 0xE0020 && c <= 0xE007F)) {
        return false;
    }
    if ((c >= 0xE000 && c <= 0xF8FF) || c >= 0xF0000) return false;
    if ((c >= 0xFDD0 && c <= 0xFDEF) || (c & 0xFFFE) == 0xFFFE) return false;
    return true;
}

// Appends `c` as it appears inside quotes delimited by `quote`: printable
// characters as themselves, the rest as \n-style or \x, \u, \U escapes.
void appendEscaped(std::string& out, char32_t c, char quote) {
    switch (c) {
        case U'\a': out += "\\a"; return;
        case U'\b': out += "\\b"; return;
        case U'\f': out += "\\f"; return;
        case U'\n': out += "\\n"; return;
        case U'\r': out += "\\r"; return;
        case U'\t': out += "\\t"; return;
        case U'\v': out += "\\v"; return;
        case U'\\': out += "\\\\"; return;
        default: break;
    }
    if (c == static_cast<char32_t>(quote)) {
        out += '\\';
        out += quote;
    } else if (isPrintable(c)) {
        appendUtf8(out, c);
    } else if (c < 0x80) {
        out += "\\x";
        appendHex(out, c, 2);
    } else if (c < 0x10000) {
        out += "\\u";
        appendHex(out, c, 4);
    } else {
        out += "\\U";
        appendHex(out, c, 8);
    }
}

// "text" with escapes; a byte that is not valid UTF-8 is shown as \xNN.
std::string quoteText(std::string_view s) {
    std::string out = "\"";
    for (std::size_t pos = 0; pos < s.size();) {
        const text::Rune r = text::decodeRune(s, pos);
        if (r.value == text::kInvalidRune && r.size == 1 && static_cast<unsigned char>(s[pos]) >= 0x80) {
            out += "\\x";
            appendHex(out, static_cast<unsigned char>(s[pos]), 2);
        } else {
            appendEscaped(out, r.value, '"');
        }
        pos += r.size;
    }
    out += '"';
    return out;
}

// ---------------------------------------------------------------------------
// Readers of the value texts.

std::string trimmedEnv(std::string_view key) {
    const char* value = std::getenv(std::string(key).c_str());
    if (value == nullptr) return {};
    return std::string(text::trimSpace(value));
}

// A decimal integer with an optional sign, in the 64-bit range.
Result<std::int64_t> parseInteger(std::string_view s) {
    const std::string_view whole = s;
    bool negative = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    if (s.empty()) return fail("parsing " + quoteText(whole) + ": invalid syntax");
    for (char c : s) {
        if (c < '0' || c > '9') return fail("parsing " + quoteText(whole) + ": invalid syntax");
    }
    std::int64_t value = 0;
    for (char c : s) {
        const int digit = c - '0';
        // Accumulate towards the sign so that the most negative value fits.
        if (__builtin_mul_overflow(value, 10, &value) ||
            __builtin_add_overflow(value, negative ? -digit : digit, &value)) {
            return fail("parsing " + quoteText(whole) + ": value out of range");
        }
    }
    return value;
}

// Duration text: an optional sign, then one or more groups of a decimal
// number (with an optional fraction) and a unit; "0" alone is zero. nullopt
// when the text does not have that form or the total does not fit.
std::optional<chr::nanoseconds> parseDurationText(std::string_view s) {
    bool negative = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    if (s == "0") return chr::nanoseconds{0};
    if (s.empty()) return std::nullopt;

    // The magnitude is summed without sign; the most negative duration has
    // one more nanosecond than the most positive.
    const unsigned __int128 limit =
        static_cast<unsigned __int128>(std::numeric_limits<std::int64_t>::max()) + (negative ? 1 : 0);
    unsigned __int128 total = 0;
    while (!s.empty()) {
        // The number: digits, optionally a point and more digits; at least one
        // digit on either side of the point.
        unsigned __int128 whole = 0;
        bool digits = false;
        bool overflow = false;
        std::size_t i = 0;
        for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
            digits = true;
            whole = whole * 10 + static_cast<unsigned>(s[i] - '0');
            if (whole > limit) overflow = true;
        }
        unsigned __int128 fraction = 0;
        unsigned __int128 scale = 1;
        if (i < s.size() && s[i] == '.') {
            ++i;
            for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
                digits = true;
                // Digits beyond nanosecond precision of the largest unit
                // cannot change the result.
                if (scale < static_cast<unsigned __int128>(1'000'000'000'000'000'000ULL)) {
                    fraction = fraction * 10 + static_cast<unsigned>(s[i] - '0');
                    scale *= 10;
                }
            }
        }
        if (!digits || overflow) return std::nullopt;
        s.remove_prefix(i);

        // The unit: everything up to the next digit or point.
        std::size_t u = 0;
        while (u < s.size() && s[u] != '.' && (s[u] < '0' || s[u] > '9')) ++u;
        const std::string_view unitText = s.substr(0, u);
        s.remove_prefix(u);
        std::uint64_t unit = 0;
        if (unitText == "ns") {
            unit = 1;
        } else if (unitText == "us" || unitText == "\u00b5s" || unitText == "\u03bcs") {
            unit = 1'000;
        } else if (unitText == "ms") {
            unit = 1'000'000;
        } else if (unitText == "s") {
            unit = 1'000'000'000;
        } else if (unitText == "m") {
            unit = 60'000'000'000;
        } else if (unitText == "h") {
            unit = 3'600'000'000'000;
        } else {
            return std::nullopt;  // missing or unknown unit
        }

        const unsigned __int128 value = whole * unit + fraction * unit / scale;
        total += value;
        if (value > limit || total > limit) return std::nullopt;
    }
    const auto magnitude = static_cast<std::uint64_t>(total);
    if (negative) return chr::nanoseconds{static_cast<std::int64_t>(0 - magnitude)};
    return chr::nanoseconds{static_cast<std::int64_t>(magnitude)};
}

// RFC 3339: YYYY-MM-DD "T" hh:mm:ss, an optional fraction of a second, then
// "Z" or ±hh:mm. The offset written is kept with the instant.
Result<ZonedTime> parseRFC3339(std::string_view s) {
    const auto bad = [&](std::string_view why) { return fail("parsing time " + quoteText(s) + ": " + std::string(why)); };
    std::size_t pos = 0;
    const auto number = [&](std::size_t width) -> std::optional<int> {
        if (pos + width > s.size()) return std::nullopt;
        int value = 0;
        for (std::size_t i = 0; i < width; ++i) {
            const char c = s[pos + i];
            if (c < '0' || c > '9') return std::nullopt;
            value = value * 10 + (c - '0');
        }
        pos += width;
        return value;
    };
    const auto literal = [&](char c) {
        if (pos < s.size() && s[pos] == c) {
            ++pos;
            return true;
        }
        return false;
    };

    const auto year = number(4);
    const bool dashMonth = year && literal('-');
    const auto month = dashMonth ? number(2) : std::nullopt;
    const bool dashDay = month && literal('-');
    const auto day = dashDay ? number(2) : std::nullopt;
    if (!day) return bad("expected a YYYY-MM-DD date");
    if (!literal('T')) return bad("expected \"T\" between the date and the time");
    const auto hour = number(2);
    const bool colonMinute = hour && literal(':');
    const auto minute = colonMinute ? number(2) : std::nullopt;
    const bool colonSecond = minute && literal(':');
    const auto second = colonSecond ? number(2) : std::nullopt;
    if (!second) return bad("expected an hh:mm:ss time");

    std::int64_t nanos = 0;
    if (literal('.')) {
        std::size_t count = 0;
        for (; pos < s.size() && s[pos] >= '0' && s[pos] <= '9'; ++pos, ++count) {
            if (count < 9) nanos = nanos * 10 + (s[pos] - '0');
        }
        if (count == 0) return bad("expected digits after the decimal point");
        for (std::size_t i = count; i < 9; ++i) nanos *= 10;
    }

    int offsetSeconds = 0;
    if (literal('Z')) {
        offsetSeconds = 0;
    } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
        const bool west = s[pos] == '-';
        ++pos;
        const auto offHours = number(2);
        const bool colon = offHours && literal(':');
        const auto offMinutes = colon ? number(2) : std::nullopt;
        if (!offMinutes) return bad("expected \"Z\" or a zone offset ±hh:mm");
        if (*offHours > 23 || *offMinutes > 59) return bad("zone offset out of range");
        offsetSeconds = (*offHours * 3600 + *offMinutes * 60) * (west ? -1 : 1);
    } else {
        return bad("expected \"Z\" or a zone offset ±hh:mm");
    }
    if (pos != s.size()) return bad("unexpected text after the zone offset");

    const chr::year_month_day date{chr::year{*year}, chr::month{static_cast<unsigned>(*month)},
                                   chr::day{static_cast<unsigned>(*day)}};
    if (*month < 1 || *month > 12) return bad("month out of range");
    if (!date.ok()) return bad("day out of range");
    if (*hour > 23) return bad("hour out of range");
    if (*minute > 59) return bad("minute out of range");
    if (*second > 59) return bad("second out of range");

    // Instants are counted in 64-bit nanoseconds (years 1678 to 2261).
    const std::int64_t days = chr::sys_days{date}.time_since_epoch().count();
    const std::int64_t secondsOfDay = *hour * 3600 + *minute * 60 + *second - offsetSeconds;
    constexpr std::int64_t kLimitSeconds = std::numeric_limits<std::int64_t>::max() / 1'000'000'000 - 1;
    const std::int64_t epochSeconds = days * 86'400 + secondsOfDay;
    if (epochSeconds > kLimitSeconds || epochSeconds < -kLimitSeconds) return bad("year out of range");

    ZonedTime t;
    t.instant = SysNanos{chr::seconds{epochSeconds} + chr::nanoseconds{nanos}};
    t.offset = chr::seconds{offsetSeconds};
    return t;
}

// A retry count must allow at least one attempt.
Result<std::int64_t> parseRetryAttemptsEnv(std::string_view key) {
    auto attempts = parseIntEnv(key, 2);
    if (!attempts) return attempts;
    if (*attempts < 1) return fail(fmt::format("{} must be at least 1", key));
    return attempts;
}

}  // namespace

Result<void> validateIdentifier(std::string_view id) {
    if (id.empty()) return fail("identifier cannot be empty");
    for (std::size_t pos = 0; pos < id.size();) {
        const text::Rune r = text::decodeRune(id, pos);
        const char32_t c = r.value;
        const bool allowed = (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9') || c == U'_';
        if (!allowed) {
            std::string quoted = "'";
            if (c == text::kInvalidRune && r.size == 1 && static_cast<unsigned char>(id[pos]) >= 0x80) {
                // A byte that starts no valid UTF-8 sequence.
                quoted += "\\x";
                appendHex(quoted, static_cast<unsigned char>(id[pos]), 2);
            } else {
                appendEscaped(quoted, c, '\'');
            }
            quoted += '\'';
            return fail("invalid character " + quoted);
        }
        pos += r.size;
    }
    return {};
}

Result<bool> parseBoolEnv(std::string_view key, bool fallback) {
    const std::string value = trimmedEnv(key);
    if (value.empty()) return fallback;
    const std::string lower = text::toLowerAscii(value);
    if (lower == "1" || lower == "y" || lower == "yes" || lower == "true") return true;
    if (lower == "0" || lower == "n" || lower == "no" || lower == "false") return false;
    return fail(fmt::format("invalid boolean for {}: {}", key, value));
}

Result<std::int64_t> parseIntEnv(std::string_view key, std::int64_t fallback) {
    const std::string value = trimmedEnv(key);
    if (value.empty()) return fallback;
    auto parsed = parseInteger(value);
    if (!parsed) return fail(wrap(fmt::format("invalid integer for {}", key), parsed.error()));
    return *parsed;
}

Result<chr::nanoseconds> parseDurationEnv(std::string_view key, chr::nanoseconds fallback) {
    const std::string value = trimmedEnv(key);
    if (value.empty()) return fallback;
    chr::nanoseconds duration{0};
    if (const auto text = parseDurationText(value)) {
        duration = *text;
    } else {
        // A bare integer counts seconds.
        auto seconds = parseInteger(value);
        if (!seconds) return fail(wrap(fmt::format("invalid duration for {}", key), seconds.error()));
        std::int64_t nanos = 0;
        if (__builtin_mul_overflow(*seconds, std::int64_t{1'000'000'000}, &nanos)) {
            return fail(wrap(fmt::format("invalid duration for {}", key),
                             Error("parsing " + quoteText(value) + ": value out of range")));
        }
        duration = chr::nanoseconds{nanos};
    }
    if (duration <= chr::nanoseconds::zero()) return fail(fmt::format("{} must be positive", key));
    return duration;
}

Result<std::optional<ZonedTime>> parseOptionalTimeEnv(std::string_view key) {
    const std::string value = trimmedEnv(key);
    if (value.empty()) return std::optional<ZonedTime>{};
    auto parsed = parseRFC3339(value);
    if (!parsed) return fail(wrap(fmt::format("invalid RFC3339 timestamp for {}", key), parsed.error()));
    return std::optional<ZonedTime>{*parsed};
}

Result<Config> LoadConfig() {
    std::vector<std::string> missing;
    Config cfg;

    cfg.DatabaseURL = requiredEnv("DB_HOST", missing);

    cfg.DatabaseSchema = optionalEnv("DB_SCHEMA", "middleware");
    if (auto valid = validateIdentifier(cfg.DatabaseSchema); !valid) {
        return fail(wrap("invalid DB_SCHEMA", valid.error()));
    }

    auto reportSync = parseBoolEnv("EXAMREPORT_SYNC", false);
    if (!reportSync) return fail(reportSync.error());
    cfg.ExamReportSyncEnabled = *reportSync;
    auto orderSync = parseBoolEnv("EXAMORDER_SYNC", false);
    if (!orderSync) return fail(orderSync.error());
    cfg.ExamOrderSyncEnabled = *orderSync;
    auto interval = parseDurationEnv("SYNC_INTERVAL", chr::seconds(5));
    if (!interval) return fail(interval.error());
    cfg.SyncInterval = *interval;
    auto start = parseOptionalTimeEnv("SYNC_DATETIME_START");
    if (!start) return fail(start.error());
    cfg.SyncDateTimeStart = *start;
    auto torvalenReport = parseBoolEnv("TORVALEN_REPORT", false);
    if (!torvalenReport) return fail(torvalenReport.error());
    cfg.TorvalenReportEnabled = *torvalenReport;
    auto torvalenOrder = parseBoolEnv("TORVALEN_ORDER", false);
    if (!torvalenOrder) return fail(torvalenOrder.error());
    cfg.TorvalenOrderEnabled = *torvalenOrder;

    // The HIS writers act on items that the sync loop hands them.
    if (cfg.TorvalenReportEnabled && !cfg.ExamReportSyncEnabled) {
        return fail("TORVALEN_REPORT=true requires EXAMREPORT_SYNC=true");
    }
    if (cfg.TorvalenOrderEnabled && !cfg.ExamOrderSyncEnabled) {
        return fail("TORVALEN_ORDER=true requires EXAMORDER_SYNC=true");
    }

    const bool torvalen = cfg.TorvalenReportEnabled || cfg.TorvalenOrderEnabled;
    if (torvalen) {
        cfg.TorvalenDatabaseURL = requiredEnv("DB_TORVALEN", missing);
        auto correction = parseIntEnv("TORVALEN_TIME_CORRECTION", 0);
        if (!correction) return fail(correction.error());
        cfg.TorvalenTimeCorrection = *correction;
        auto attempts = parseRetryAttemptsEnv("TORVALEN_RETRY_ATTEMPTS");
        if (!attempts) return fail(attempts.error());
        cfg.TorvalenRetryAttempts = *attempts;
    }

    if (cfg.TorvalenOrderEnabled) {
        cfg.TorvalenOrderFHIRMode = text::toLowerAscii(optionalEnv("TORVALEN_ORDER_FHIR_MODE", "database"));
        if (cfg.TorvalenOrderFHIRMode != "database" && cfg.TorvalenOrderFHIRMode != "api") {
            return fail("TORVALEN_ORDER_FHIR_MODE must be 'database' or 'api', got: " + cfg.TorvalenOrderFHIRMode);
        }
    }

    auto ravelo = parseBoolEnv("RAVELO_REPORT", false);
    if (!ravelo) return fail(ravelo.error());
    cfg.RaveloReportEnabled = *ravelo;
    if (cfg.RaveloReportEnabled) {
        if (!cfg.ExamReportSyncEnabled) return fail("RAVELO_REPORT=true requires EXAMREPORT_SYNC=true");
        cfg.RaveloReportXAPIKey = requiredEnv("RAVELO_REPORT_X_API_KEY", missing);
        cfg.RaveloReportVerifyURL = requiredEnv("RAVELO_REPORT_VERIFY_URL", missing);
        auto attempts = parseRetryAttemptsEnv("RAVELO_RETRY_ATTEMPTS");
        if (!attempts) return fail(attempts.error());
        cfg.RaveloRetryAttempts = *attempts;
    }

    if (torvalen) cfg.FHIRURL = requiredEnv("FHIR_URL", missing);

    cfg.HealthServerPort = optionalEnv("HEALTH_SERVER_PORT", "8080");

    if (!missing.empty()) {
        std::string names;
        for (const std::string& name : missing) {
            if (!names.empty()) names += ", ";
            names += name;
        }
        return fail("missing required environment variables: " + names);
    }
    return cfg;
}

}  // namespace tavrin::custom
