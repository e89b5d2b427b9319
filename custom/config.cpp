#include "custom/config.hpp"

#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/config/env.hpp"
#include "common/text/quote.hpp"
#include "common/text/unicode.hpp"
#include "common/time/timestamp_text.hpp"

namespace tavrin::custom {

namespace chr = std::chrono;

namespace {

// ---------------------------------------------------------------------------
// Readers of the value texts.

// What a start time that is not RFC 3339 is told.
std::string_view rfc3339FaultText(TimestampFault fault) {
    switch (fault) {
        case TimestampFault::None: break;
        case TimestampFault::Date:
        case TimestampFault::LongYear: return "expected a YYYY-MM-DD date";
        case TimestampFault::Separator: return "expected \"T\" between the date and the time";
        case TimestampFault::Time: return "expected an hh:mm:ss time";
        case TimestampFault::Fraction: return "expected digits after the decimal point";
        case TimestampFault::Offset: return "expected \"Z\" or a zone offset ±hh:mm";
        case TimestampFault::OffsetRange: return "zone offset out of range";
        case TimestampFault::TrailingText: return "unexpected text after the zone offset";
        case TimestampFault::Month: return "month out of range";
        case TimestampFault::Day: return "day out of range";
        case TimestampFault::Hour: return "hour out of range";
        case TimestampFault::Minute: return "minute out of range";
        case TimestampFault::Second: return "second out of range";
        case TimestampFault::Year: return "year out of range";
    }
    return {};
}

// RFC 3339: YYYY-MM-DD "T" hh:mm:ss, an optional fraction of a second, then
// "Z" or ±hh:mm. The offset written is kept with the instant.
Result<ZonedTime> parseRFC3339(std::string_view s) {
    const TimestampReading reading = readTimestampText(s, kRFC3339Syntax);
    if (reading.fault != TimestampFault::None) {
        return fail("parsing time " + text::quoteText(s) + ": " + std::string(rfc3339FaultText(reading.fault)));
    }
    return ZonedTime{reading.instant, chr::seconds{reading.fields.offsetSeconds.value_or(0)}};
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
