#include "custom/config.hpp"

#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/config/env.hpp"
#include "common/text/quote.hpp"
#include "common/text/unicode.hpp"

namespace tavrin::custom {

namespace chr = std::chrono;

namespace {

// ---------------------------------------------------------------------------
// Readers of the value texts.

std::string trimmedEnv(std::string_view key) {
    const char* value = std::getenv(std::string(key).c_str());
    if (value == nullptr) return {};
    return std::string(text::trimSpace(value));
}

// RFC 3339: YYYY-MM-DD "T" hh:mm:ss, an optional fraction of a second, then
// "Z" or ±hh:mm. The offset written is kept with the instant.
Result<ZonedTime> parseRFC3339(std::string_view s) {
    const auto bad = [&](std::string_view why) {
        return fail("parsing time " + text::quoteText(s) + ": " + std::string(why));
    };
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

Result<bool> parseBoolEnv(std::string_view key, bool fallback) {
    const std::string value = trimmedEnv(key);
    if (value.empty()) return fallback;
    const std::string lower = text::toLowerASCII(value);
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

Result<std::optional<ZonedTime>> parseOptionalTimeEnv(std::string_view key) {
    const std::string value = trimmedEnv(key);
    if (value.empty()) return std::optional<ZonedTime>{};
    auto parsed = parseRFC3339(value);
    if (!parsed) return fail(wrap(fmt::format("invalid RFC3339 timestamp for {}", key), parsed.error()));
    return std::optional<ZonedTime>{*parsed};
}

Result<Config> loadConfig() {
    std::vector<std::string> missing;
    Config cfg;

    cfg.databaseURL = requiredEnv("DB_HOST", missing);

    cfg.databaseSchema = optionalEnv("DB_SCHEMA", "middleware");
    if (auto valid = validateIdentifier(cfg.databaseSchema); !valid) {
        return fail(wrap("invalid DB_SCHEMA", valid.error()));
    }

    auto reportSync = parseBoolEnv("EXAMREPORT_SYNC", false);
    if (!reportSync) return fail(reportSync.error());
    cfg.examReportSyncEnabled = *reportSync;
    auto orderSync = parseBoolEnv("EXAMORDER_SYNC", false);
    if (!orderSync) return fail(orderSync.error());
    cfg.examOrderSyncEnabled = *orderSync;
    auto interval = parseDurationEnv("SYNC_INTERVAL", chr::seconds(5));
    if (!interval) return fail(interval.error());
    cfg.syncInterval = *interval;
    auto start = parseOptionalTimeEnv("SYNC_DATETIME_START");
    if (!start) return fail(start.error());
    cfg.syncDateTimeStart = *start;
    auto statementTimeout = parseDurationEnv("DB_STATEMENT_TIMEOUT", kDefaultDatabaseTimeout);
    if (!statementTimeout) return fail(statementTimeout.error());
    cfg.databaseStatementTimeout = *statementTimeout;
    auto torvalenReport = parseBoolEnv("TORVALEN_REPORT", false);
    if (!torvalenReport) return fail(torvalenReport.error());
    cfg.torvalenReportEnabled = *torvalenReport;
    auto torvalenOrder = parseBoolEnv("TORVALEN_ORDER", false);
    if (!torvalenOrder) return fail(torvalenOrder.error());
    cfg.torvalenOrderEnabled = *torvalenOrder;

    // The HIS writers act on items that the sync loop hands them.
    if (cfg.torvalenReportEnabled && !cfg.examReportSyncEnabled) {
        return fail("TORVALEN_REPORT=true requires EXAMREPORT_SYNC=true");
    }
    if (cfg.torvalenOrderEnabled && !cfg.examOrderSyncEnabled) {
        return fail("TORVALEN_ORDER=true requires EXAMORDER_SYNC=true");
    }

    const bool torvalen = cfg.torvalenReportEnabled || cfg.torvalenOrderEnabled;
    if (torvalen) {
        cfg.torvalenDatabaseURL = requiredEnv("DB_TORVALEN", missing);
        auto correction = parseIntEnv("TORVALEN_TIME_CORRECTION", 0);
        if (!correction) return fail(correction.error());
        // Hours added to clock readings and report times: no further than the
        // longest duration setting, so the sum always fits the clock's count.
        if (*correction > kLongestDurationSetting.count() || *correction < -kLongestDurationSetting.count()) {
            return fail(fmt::format("invalid integer for TORVALEN_TIME_CORRECTION: parsing {}: value out of range",
                                    text::quoteText(trimmedEnv("TORVALEN_TIME_CORRECTION"))));
        }
        cfg.torvalenTimeCorrection = *correction;
        auto attempts = parseRetryAttemptsEnv("TORVALEN_RETRY_ATTEMPTS");
        if (!attempts) return fail(attempts.error());
        cfg.torvalenRetryAttempts = *attempts;
        auto timeout = parseDurationEnv("TORVALEN_DB_TIMEOUT", kDefaultDatabaseTimeout);
        if (!timeout) return fail(timeout.error());
        cfg.torvalenDatabaseTimeout = *timeout;
    }

    if (cfg.torvalenOrderEnabled) {
        cfg.torvalenOrderFHIRMode = text::toLowerASCII(optionalEnv("TORVALEN_ORDER_FHIR_MODE", "database"));
        if (cfg.torvalenOrderFHIRMode != "database" && cfg.torvalenOrderFHIRMode != "api") {
            return fail("TORVALEN_ORDER_FHIR_MODE must be 'database' or 'api', got: " + cfg.torvalenOrderFHIRMode);
        }
    }

    auto ravelo = parseBoolEnv("RAVELO_REPORT", false);
    if (!ravelo) return fail(ravelo.error());
    cfg.raveloReportEnabled = *ravelo;
    if (cfg.raveloReportEnabled) {
        if (!cfg.examReportSyncEnabled) return fail("RAVELO_REPORT=true requires EXAMREPORT_SYNC=true");
        cfg.raveloReportXAPIKey = requiredEnv("RAVELO_REPORT_X_API_KEY", missing);
        cfg.raveloReportVerifyURL = requiredEnv("RAVELO_REPORT_VERIFY_URL", missing);
        auto attempts = parseRetryAttemptsEnv("RAVELO_RETRY_ATTEMPTS");
        if (!attempts) return fail(attempts.error());
        cfg.raveloRetryAttempts = *attempts;
    }

    if (torvalen) cfg.fhirURL = requiredEnv("FHIR_URL", missing);

    cfg.healthServerPort = optionalEnv("HEALTH_SERVER_PORT", "8080");
    auto drain = parseDurationEnv("DRAIN_TIMEOUT", chr::seconds(10));
    if (!drain) return fail(drain.error());
    cfg.drainTimeout = *drain;
    auto limits = http::readListenerLimits();
    if (!limits) return fail(limits.error());
    cfg.healthLimits = *limits;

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
