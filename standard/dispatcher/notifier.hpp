#pragma once

// The notification path of the dispatcher: LISTEN on "examOrder" and
// "examLocation" and process each notified row id as it arrives. The
// listening connection comes from the notifier's pool, or from DB_LISTEN_HOST
// when that is set; each new one is checked once for hearing notifications at
// all (a warning when not: the rows then wait for the poll).

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "common/db/connection_manager.hpp"
#include "common/db/notification_listener.hpp"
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
// The channel of the listener's test of its own connection, and how long it
// waits for its test notification: a channel no work table uses, so that no
// other instance takes a test payload for a row id.
inline constexpr std::string_view kListenerCheckChannel = "tavrinmiddle_listener_check";
inline constexpr std::chrono::milliseconds kListenerCheckWait{2000};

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
    // One listener run on `pool` (or on a pool of DB_LISTEN_HOST's own):
    // returns at the stop, when the manager replaced its pool, or with an
    // error when the listening connection cannot be taken or is lost. A
    // notification dropped because its queue was full asks the poller for an
    // early pass. Each run checks once that its connection hears
    // notifications, and warns when it does not.
    Result<void> listenOnce(const StopContexts& stop, const std::shared_ptr<db::PGPool>& pool,
                            db::DBConnectionManager& dbManager, WorkTables& tables) const;
    // The steps of a run: the listening connection (its delivery checked),
    // LISTEN on both channels (fewer at the stop), and the notifications
    // served until the run ends.
    Result<std::unique_ptr<db::NotificationMultiplexer>> connectListener(const Context& ctx,
                                                                         const std::shared_ptr<db::PGPool>& pool) const;
    Result<std::vector<std::shared_ptr<db::Subscription>>> subscribeChannels(const Context& ctx,
                                                                             db::NotificationMultiplexer& mux) const;
    Result<void> serveNotifications(const StopContexts& stop, const std::shared_ptr<db::PGPool>& pool,
                                    db::DBConnectionManager& dbManager, WorkTables& tables,
                                    db::NotificationMultiplexer& mux,
                                    const std::vector<std::shared_ptr<db::Subscription>>& subscriptions) const;
    // Hands on what waits in the subscriptions' queues; whether there was any.
    bool handlePending(const StopContexts& stop, db::DBConnectionManager& dbManager, WorkTables& tables,
                       const std::vector<std::shared_ptr<db::Subscription>>& subscriptions) const;

    // One notified id, processed on the listener's own task under the work
    // context of the stop.
    void handleNotification(const Context& work, db::DBConnectionManager& dbManager, WorkTables& tables,
                            const std::string& channel, const std::string& id) const;

    // Whether the listener has a connection string of its own, and the pool
    // it takes its connection from: `pool` (the manager's), or a small one of
    // that string for this run.
    bool listensOnItsOwn() const;
    Result<std::shared_ptr<db::PGPool>> poolToListenOn(const std::shared_ptr<db::PGPool>& pool) const;
    // The test of each listening connection: a warning and the gauge at 0
    // when it does not hear its own notification.
    db::DeliveryCheck deliveryCheck() const;

    const Dispatcher& dispatcher_;
    systemd::Heartbeat heartbeat_;
};

}  // namespace tavrin::dispatcher
