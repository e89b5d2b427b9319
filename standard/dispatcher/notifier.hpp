#pragma once

// The notification path of the dispatcher: LISTEN on "examOrder" and
// "examLocation" and process each notified row id as it arrives.

#include <memory>
#include <string>

#include "common/db/connection_manager.hpp"
#include "common/db/pg_pool.hpp"
#include "common/error.hpp"
#include "common/service_runner.hpp"
#include "standard/dispatcher/dispatcher.hpp"
#include "standard/dispatcher/work_tables.hpp"

namespace tavrin::dispatcher {

inline constexpr std::string_view kOrderChannel = "examOrder";
inline constexpr std::string_view kLocationChannel = "examLocation";

// Runs the notification path until the stop: its own connection manager, a
// listener kept running while the database is connected, and a fresh start
// after a failed first connection (10 s later) or an unexpected fault (5 s
// later). At the stop it takes no further notification (their rows wait for
// the poller after the restart); the row in hand is finished, or given back
// when the drain deadline cuts its work.
void StartNotifier(const StopContexts& stop, const Dispatcher& dispatcher);

// Keeps a listener running on the manager's current pool until the stop.
void startNotificationListener(const StopContexts& stop, const Dispatcher& dispatcher,
                               db::DBConnectionManager& dbManager, WorkTables& tables);

// One listener run on `pool`: returns at the stop, when the manager replaced
// its pool, or with an error when the listening connection cannot be taken or
// is lost. A notification dropped because its queue was full asks the poller
// for an early pass.
Result<void> runNotificationListener(const StopContexts& stop, const Dispatcher& dispatcher,
                                     const std::shared_ptr<db::PgPool>& pool, db::DBConnectionManager& dbManager,
                                     WorkTables& tables);

}  // namespace tavrin::dispatcher
