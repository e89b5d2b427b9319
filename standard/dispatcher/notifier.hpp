#pragma once

// The notification path of the dispatcher: LISTEN on "examOrder" and
// "examLocation" and process each notified row id as it arrives.

#include <memory>
#include <string>

#include "common/db/connection_manager.hpp"
#include "common/db/pg_pool.hpp"
#include "common/error.hpp"
#include "common/service_runner.hpp"
#include "common/systemd/watchdog.hpp"
#include "standard/dispatcher/dispatcher.hpp"
#include "standard/dispatcher/work_tables.hpp"

namespace tavrin::dispatcher {

// PostgreSQL's LISTEN/NOTIFY channels of the two work tables.
inline constexpr std::string_view kOrderChannel = "examOrder";
inline constexpr std::string_view kLocationChannel = "examLocation";

class Notifier {
public:
    // `dispatcher` must outlive the notifier. Its loops beat `heartbeat`.
    explicit Notifier(const Dispatcher& dispatcher, systemd::Heartbeat heartbeat = {})
        : dispatcher_(dispatcher), heartbeat_(std::move(heartbeat)) {}

    // Runs the notification path until the stop: its own connection manager,
    // a listener kept running while the database is connected, and a fresh
    // start after a failed first connection (10 s later) or an unexpected
    // fault (5 s later). At the stop it takes no further notification (their
    // rows wait for the poller after the restart); the row in hand is
    // finished, or given back when the drain deadline cuts its work.
    void run(const StopContexts& stop) const;

    // Keeps a listener running on `dbManager`'s current pool until the stop,
    // processing rows through `tables`.
    void keepListening(const StopContexts& stop, db::DBConnectionManager& dbManager, WorkTables& tables) const;

private:
    // One listener run on `pool`: returns at the stop, when the manager
    // replaced its pool, or with an error when the listening connection
    // cannot be taken or is lost. A notification dropped because its queue
    // was full asks the poller for an early pass.
    Result<void> listenOnce(const StopContexts& stop, const std::shared_ptr<db::PgPool>& pool,
                            db::DBConnectionManager& dbManager, WorkTables& tables) const;

    // One notified id, processed on the listener's own task under the work
    // context of the stop.
    void handleNotification(const Context& work, db::DBConnectionManager& dbManager, WorkTables& tables,
                            const std::string& channel, const std::string& id) const;

    const Dispatcher& dispatcher_;
    systemd::Heartbeat heartbeat_;
};

}  // namespace tavrin::dispatcher
