#pragma once

// The notification path of the dispatcher: LISTEN on "examOrder" and
// "examLocation" and process each notified row id as it arrives.

#include <memory>
#include <string>

#include "common/context.hpp"
#include "common/db/connection_manager.hpp"
#include "common/db/pg_pool.hpp"
#include "common/error.hpp"
#include "common/log/logger.hpp"
#include "standard/config.hpp"

namespace tavrin::dispatcher {

inline constexpr std::string_view kOrderChannel = "examOrder";
inline constexpr std::string_view kLocationChannel = "examLocation";

// Runs the notification path until `ctx` is cancelled: its own connection
// manager, a listener kept running while the database is connected, and a
// fresh start after a failed first connection (10 s later) or an unexpected
// fault (5 s later).
void StartNotifier(const Context& ctx, const log::Logger& logger, const BackgroundConfig& cfg);

// Keeps a listener running on the manager's current pool until `ctx` is
// cancelled.
void startNotificationListener(const Context& ctx, const log::Logger& logger, const BackgroundConfig& cfg,
                               db::DBConnectionManager& dbManager, const std::string& fhirURL,
                               const std::string& dcm4cheeURL);

// One listener run on `pool`: returns when `ctx` is cancelled, or with an
// error when the listening connection cannot be taken or is lost.
Result<void> runNotificationListener(const Context& ctx, const log::Logger& logger, const BackgroundConfig& cfg,
                                     const std::shared_ptr<db::PgPool>& pool, const std::string& fhirURL,
                                     const std::string& dcm4cheeURL, db::DBConnectionManager& dbManager);

}  // namespace tavrin::dispatcher
