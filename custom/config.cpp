/*
 * Builds the service's Config from environment variables. Small readers turn one variable's text
 * into a value or an error, readInto stores the value or passes the error up, and loadConfig runs
 * the groups in order, stopping at the first error. Names of absent required settings take another
 * path: they gather in one vector that is handed through the groups and judged last, so an invalid
 * value is reported ahead of them. readSyncSettings has to run before the Torvalen and Ravelo
 * groups, because these check their own switches against the sync switches it sets.
 */
#include "custom/config.hpp"

#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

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
    // Without a default label a compiler can warn when a new fault is not handled here. None
    // leaves the switch and gives an empty view; the other texts are literals, so the returned
    // view stays valid.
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
    // Form, field ranges and instant are checked in this one call, and the first fault decides the
    // text: "2024-13-01T00:00:00Z" has the right form but ends as "month out of range".
    const TimestampReading reading = readTimestampText(s, kRFC3339Syntax);
    if (reading.fault != TimestampFault::None) {
        return fail("parsing time " + text::quoteText(s) + ": " + std::string(rfc3339FaultText(reading.fault)));
    }
    // The syntax requires an offset, so the zero is only a formal fallback.
    // "2024-03-01T08:00:00+07:00" gives the instant 01:00 UTC with an offset of 25200 seconds.
    return ZonedTime{reading.instant, chr::seconds{reading.fields.offsetSeconds.value_or(0)}};
}

// A retry count must allow at least one attempt.
Result<std::int64_t> parseRetryAttemptsEnv(std::string_view key) {
    // An unset or blank variable means 2 attempts, which passes the check below.
    auto attempts = parseIntEnv(key, 2);
    if (!attempts) return attempts;
    // Zero and negative numbers are valid integers to parseIntEnv, so they have to be refused
    // here; 1 is the smallest count accepted.
    if (*attempts < 1) return fail(fmt::format("{} must be at least 1", key));
    return attempts;
}

}  // namespace

// Only an empty value selects the fallback. A word outside the two lists, such as "on", is an
// error rather than a silent false, and the message shows it as it was written, not in lower case.
Result<bool> parseBoolEnv(std::string_view key, bool fallback) {
    const std::string value = trimmedEnv(key);
    if (value.empty()) return fallback;
    const std::string lower = text::toLowerASCII(value);
    if (lower == "1" || lower == "y" || lower == "yes" || lower == "true") return true;
    if (lower == "0" || lower == "n" || lower == "no" || lower == "false") return false;
    return fail(fmt::format("invalid boolean for {}: {}", key, value));
}

// No range is applied here; a caller with limits checks the returned number itself, as
// parseRetryAttemptsEnv and readTimeCorrection do.
Result<std::int64_t> parseIntEnv(std::string_view key, std::int64_t fallback) {
    const std::string value = trimmedEnv(key);
    if (value.empty()) return fallback;
    auto parsed = parseInteger(value);
    if (!parsed) return fail(wrap(fmt::format("invalid integer for {}", key), parsed.error()));
    return *parsed;
}

Result<std::optional<ZonedTime>> parseOptionalTimeEnv(std::string_view key) {
    const std::string value = trimmedEnv(key);
    // An empty optional inside a successful Result means "no start time set", which callers can
    // tell apart from a text that failed to parse.
    if (value.empty()) return std::optional<ZonedTime>{};
    auto parsed = parseRFC3339(value);
    if (!parsed) return fail(wrap(fmt::format("invalid RFC3339 timestamp for {}", key), parsed.error()));
    return std::optional<ZonedTime>{*parsed};
}

namespace {

// `target` set to what `read` holds, or the error it failed with.
template <class T>
Result<void> readInto(T& target, Result<T> read) {
    // On failure the target keeps its earlier value. T is deduced from both arguments, so the
    // field's type must be exactly the one the reader yields.
    if (!read) return fail(std::move(read).error());
    target = *std::move(read);
    return {};
}

// Which jobs run and how the sync loop and its database are paced.
Result<void> readSyncSettings(Config& cfg) {
    if (auto r = readInto(cfg.examReportSyncEnabled, parseBoolEnv("EXAMREPORT_SYNC", false)); !r) return r;
    if (auto r = readInto(cfg.examOrderSyncEnabled, parseBoolEnv("EXAMORDER_SYNC", false)); !r) return r;
    if (auto r = readInto(cfg.syncInterval, parseDurationEnv("SYNC_INTERVAL", chr::seconds(5))); !r) return r;
    if (auto r = readInto(cfg.syncDateTimeStart, parseOptionalTimeEnv("SYNC_DATETIME_START")); !r) return r;
    return readInto(cfg.databaseStatementTimeout, parseDurationEnv("DB_STATEMENT_TIMEOUT", kDefaultDatabaseTimeout));
}

// TORVALEN_TIME_CORRECTION: hours added to clock readings and report times,
// no further than the longest duration setting, so the sum always fits the
// clock's count.
Result<std::int64_t> readTimeCorrection() {
    auto correction = parseIntEnv("TORVALEN_TIME_CORRECTION", 0);
    if (!correction) return correction;
    // Both limits are themselves accepted. Comparing against each side avoids taking an absolute
    // value, which would overflow for the smallest 64-bit integer.
    if (*correction > kLongestDurationSetting.count() || *correction < -kLongestDurationSetting.count()) {
        return fail(fmt::format("invalid integer for TORVALEN_TIME_CORRECTION: parsing {}: value out of range",
                                text::quoteText(trimmedEnv("TORVALEN_TIME_CORRECTION"))));
    }
    return correction;
}

// How the HIS writers reach the HIS database and how they retry.
Result<void> readHISDatabaseSettings(Config& cfg, std::vector<std::string>& missing) {
    // An absent address does not end the function: the settings below are still read, and an
    // invalid one among them is reported first.
    cfg.torvalenDatabaseURL = requiredEnv("DB_TORVALEN", missing);
    if (auto r = readInto(cfg.torvalenTimeCorrection, readTimeCorrection()); !r) return r;
    if (auto r = readInto(cfg.torvalenRetryAttempts, parseRetryAttemptsEnv("TORVALEN_RETRY_ATTEMPTS")); !r) return r;
    return readInto(cfg.torvalenDatabaseTimeout, parseDurationEnv("TORVALEN_DB_TIMEOUT", kDefaultDatabaseTimeout));
}

// The HIS writers: whether they run, and how they reach the HIS database.
Result<void> readTorvalenSettings(Config& cfg, std::vector<std::string>& missing) {
    if (auto r = readInto(cfg.torvalenReportEnabled, parseBoolEnv("TORVALEN_REPORT", false)); !r) return r;
    if (auto r = readInto(cfg.torvalenOrderEnabled, parseBoolEnv("TORVALEN_ORDER", false)); !r) return r;
    // The HIS writers act on items that the sync loop hands them.
    if (cfg.torvalenReportEnabled && !cfg.examReportSyncEnabled) {
        return fail("TORVALEN_REPORT=true requires EXAMREPORT_SYNC=true");
    }
    if (cfg.torvalenOrderEnabled && !cfg.examOrderSyncEnabled) {
        return fail("TORVALEN_ORDER=true requires EXAMORDER_SYNC=true");
    }
    // One enabled writer is enough to need the connection settings. With both off they are not
    // read at all, so the fields keep their defaults, including zero retry attempts.
    if (cfg.torvalenReportEnabled || cfg.torvalenOrderEnabled) {
        if (auto r = readHISDatabaseSettings(cfg, missing); !r) return r;
    }
    if (cfg.torvalenOrderEnabled) {
        // Lower-casing first lets "API" pass and stores it as "api", so later comparisons can be
        // exact. With the order writer off the mode stays an empty string.
        cfg.torvalenOrderFHIRMode = text::toLowerASCII(optionalEnv("TORVALEN_ORDER_FHIR_MODE", "database"));
        if (cfg.torvalenOrderFHIRMode != "database" && cfg.torvalenOrderFHIRMode != "api") {
            return fail("TORVALEN_ORDER_FHIR_MODE must be 'database' or 'api', got: " + cfg.torvalenOrderFHIRMode);
        }
    }
    return {};
}

// The report verification service.
Result<void> readRaveloSettings(Config& cfg, std::vector<std::string>& missing) {
    if (auto r = readInto(cfg.raveloReportEnabled, parseBoolEnv("RAVELO_REPORT", false)); !r) return r;
    // When the service is off, its key and address are not required and its retry count is not
    // looked at.
    if (!cfg.raveloReportEnabled) return {};
    if (!cfg.examReportSyncEnabled) return fail("RAVELO_REPORT=true requires EXAMREPORT_SYNC=true");
    cfg.raveloReportXAPIKey = requiredEnv("RAVELO_REPORT_X_API_KEY", missing);
    cfg.raveloReportVerifyURL = requiredEnv("RAVELO_REPORT_VERIFY_URL", missing);
    return readInto(cfg.raveloRetryAttempts, parseRetryAttemptsEnv("RAVELO_RETRY_ATTEMPTS"));
}

}  // namespace

Result<Config> loadConfig() {
    std::vector<std::string> missing;
    Config cfg;

    cfg.databaseURL = requiredEnv("DB_HOST", missing);
    cfg.databaseSchema = optionalEnv("DB_SCHEMA", "middleware");
    // The default schema name goes through the same check as a configured one.
    if (auto valid = validateIdentifier(cfg.databaseSchema); !valid) {
        return fail(wrap("invalid DB_SCHEMA", valid.error()));
    }
    if (auto r = readSyncSettings(cfg); !r) return fail(r.error());
    if (auto r = readTorvalenSettings(cfg, missing); !r) return fail(r.error());
    if (auto r = readRaveloSettings(cfg, missing); !r) return fail(r.error());
    // Either writer makes the address required, whichever TORVALEN_ORDER_FHIR_MODE was chosen.
    if (cfg.torvalenReportEnabled || cfg.torvalenOrderEnabled) cfg.fhirURL = requiredEnv("FHIR_URL", missing);

    cfg.healthServerPort = optionalEnv("HEALTH_SERVER_PORT", "8080");
    if (auto r = readInto(cfg.drainTimeout, parseDurationEnv("DRAIN_TIMEOUT", chr::seconds(10))); !r) {
        return fail(r.error());
    }
    if (auto r = readInto(cfg.healthLimits, http::readListenerLimits()); !r) return fail(r.error());

    // This comes after the last requiredEnv call, so that one message can name the absent settings
    // of every group that was read.
    if (!missing.empty()) {
        return fail(fmt::format("missing required environment variables: {}", fmt::join(missing, ", ")));
    }
    return cfg;
}

}  // namespace tavrin::custom
