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

// The default bound of every statement on the middleware database and of the
// HIS database's connect, read and write waits: a silent peer ends a call
// instead of holding the sync loop for ever.
inline constexpr std::chrono::seconds kDefaultDatabaseTimeout{30};

struct Config {
    std::string databaseURL;     // DB_HOST: the whole PostgreSQL connection string
    std::string databaseSchema;  // DB_SCHEMA: an SQL identifier
    bool examReportSyncEnabled = false;
    bool examOrderSyncEnabled = false;
    std::chrono::nanoseconds syncInterval{0};
    std::optional<ZonedTime> syncDateTimeStart;
    // DB_STATEMENT_TIMEOUT: the bound of each statement (and of opening a
    // connection) on the middleware database.
    std::chrono::nanoseconds databaseStatementTimeout{kDefaultDatabaseTimeout};
    bool torvalenReportEnabled = false;
    bool torvalenOrderEnabled = false;
    std::string torvalenDatabaseURL;
    // TORVALEN_DB_TIMEOUT: the HIS database's connect, read and write
    // time-outs where DB_TORVALEN sets none of its own.
    std::chrono::nanoseconds torvalenDatabaseTimeout{kDefaultDatabaseTimeout};
    std::string torvalenOrderFHIRMode;        // "database" or "api"
    std::int64_t torvalenTimeCorrection = 0;  // hours
    std::int64_t torvalenRetryAttempts = 0;
    bool raveloReportEnabled = false;
    std::string raveloReportXAPIKey;  // secret: never logged
    std::string raveloReportVerifyURL;
    std::int64_t raveloRetryAttempts = 0;
    std::string fhirURL;
    std::string healthServerPort;
    // How long a stop lets the claimed batch go on before the rest of it is
    // given back (DRAIN_TIMEOUT).
    std::chrono::nanoseconds drainTimeout{std::chrono::seconds(10)};
    // What one client may hold of the health listener (HTTP_HEAD_TIMEOUT, ...).
    http::ListenerLimits healthLimits;
};

// Reads and checks every setting. Fails at the first invalid value or broken
// cross-check; missing required settings are reported together at the end.
Result<Config> loadConfig();

using tavrin::validateIdentifier;
Result<bool> parseBoolEnv(std::string_view key, bool fallback);
Result<std::int64_t> parseIntEnv(std::string_view key, std::int64_t fallback);
using tavrin::parseDurationEnv;
Result<std::optional<ZonedTime>> parseOptionalTimeEnv(std::string_view key);

}  // namespace tavrin::custom
