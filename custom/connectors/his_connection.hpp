#pragma once

// The HIS database connection of the HIS writers: opened and checked when the
// writer is built, so a service that cannot reach the HIS does not start.
// Each writer gets a connection of its own and closes it at shutdown.

#include <chrono>
#include <memory>
#include <string>

#include "common/context.hpp"
#include "common/error.hpp"
#include "common/log/logger.hpp"
#include "common/mysql/database.hpp"

namespace tavrin::custom {

// The bound of the connect, read and write waits where neither the address
// nor the settings set one: a silent HIS database ends a call instead of
// holding the sync loop for ever.
inline constexpr std::chrono::seconds kDefaultHISDatabaseTimeout{30};

struct HISDatabaseSettings {
    std::string databaseURL;  // DB_TORVALEN: a MySQL address
    // The connect, read and write time-outs where the address sets none of
    // its own; zero or less means the default bound.
    std::chrono::milliseconds timeout{0};
};

// Opens the HIS database and pings it. Fails with "database_url not found in
// config for Torvalen sync", "opening Torvalen MySQL connection: …" or
// "torvalen mysql ping failed: …". `logger` is the writer's.
Result<std::unique_ptr<mysql::Database>> openHISDatabase(const Context& ctx, const HISDatabaseSettings& settings,
                                                         const log::Logger& logger);

}  // namespace tavrin::custom
