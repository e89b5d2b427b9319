#pragma once

// The settings of tavrinmiddle-custom, read once from the environment at
// start-up, checked against each other, and handed out by value.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/config/env.hpp"
#include "common/error.hpp"
#include "common/http/listener_limits.hpp"
#include "common/time/zoned_time.hpp"

namespace tavrin::custom {

struct Config {
    std::string DatabaseURL;     // DB_HOST: the whole PostgreSQL connection string
    std::string DatabaseSchema;  // DB_SCHEMA: an SQL identifier
    bool ExamReportSyncEnabled = false;
    bool ExamOrderSyncEnabled = false;
    std::chrono::nanoseconds SyncInterval{0};
    std::optional<ZonedTime> SyncDateTimeStart;
    bool TorvalenReportEnabled = false;
    bool TorvalenOrderEnabled = false;
    std::string TorvalenDatabaseURL;
    std::string TorvalenOrderFHIRMode;  // "database" or "api"
    std::int64_t TorvalenTimeCorrection = 0;  // hours
    std::int64_t TorvalenRetryAttempts = 0;
    bool RaveloReportEnabled = false;
    std::string RaveloReportXAPIKey;  // secret: never logged
    std::string RaveloReportVerifyURL;
    std::int64_t RaveloRetryAttempts = 0;
    std::string FHIRURL;
    std::string HealthServerPort;
    // How long a stop lets the claimed batch go on before the rest of it is
    // given back (DRAIN_TIMEOUT).
    std::chrono::nanoseconds DrainTimeout{std::chrono::seconds(10)};
    // What one client may hold of the health listener (HTTP_HEAD_TIMEOUT, ...).
    http::ListenerLimits HealthLimits;
};

// Reads and checks every setting. Fails at the first invalid value or broken
// cross-check; missing required settings are reported together at the end.
Result<Config> LoadConfig();

Result<void> validateIdentifier(std::string_view id);
Result<bool> parseBoolEnv(std::string_view key, bool fallback);
Result<std::int64_t> parseIntEnv(std::string_view key, std::int64_t fallback);
using tavrin::parseDurationEnv;
Result<std::optional<ZonedTime>> parseOptionalTimeEnv(std::string_view key);

}  // namespace tavrin::custom
