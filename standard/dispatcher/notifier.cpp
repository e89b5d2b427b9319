/*
 * Keeps a PostgreSQL LISTEN connection running and hands each row id that arrives on it to the
 * order or location processing. Control goes from run through keepListening, which starts one
 * listener run after another, to listenOnce, which connects, starts the multiplexer's thread,
 * subscribes and serves. Rows are processed one at a time on the thread that runs keepListening.
 * Of the two stop contexts, the intake one ends the waiting and taking, and the work one goes to
 * the row processing. A run is tied to the pool it began with and ends once the connection manager
 * holds another.
 */
#include "standard/dispatcher/notifier.hpp"

#include <thread>
#include <vector>

#include "common/db/notification_listener.hpp"
#include "common/fault.hpp"
#include "common/scope_exit.hpp"
#include "common/text/unicode.hpp"
#include "standard/dispatcher/location_processing.hpp"
#include "standard/dispatcher/order_processing.hpp"
#include "standard/log_lines.hpp"

namespace tavrin::dispatcher {

namespace {

using namespace std::chrono_literals;

}  // namespace

// A listen URL equal to the database URL counts as none: the listener then shares the manager's
// pool, and keepListening takes its connection errors as news about that pool.
bool Notifier::listensOnItsOwn() const {
    const BackgroundConfig& cfg = dispatcher_.config();
    return !cfg.listenURL.empty() && cfg.listenURL != cfg.databaseURL;
}

Result<std::shared_ptr<db::PGPool>> Notifier::poolToListenOn(const std::shared_ptr<db::PGPool>& pool) const {
    if (!listensOnItsOwn()) return pool;
    // Two connections: the listening one, and one for the test notification.
    return db::PGPool::create(dispatcher_.config().listenURL, 2);
}

db::DeliveryCheck Notifier::deliveryCheck() const {
    // The callback is handed over and used after this call returns, so it captures references into
    // the dispatcher, which outlives the notifier, and no locals by reference.
    return db::DeliveryCheck{
        std::string(kListenerCheckChannel), kListenerCheckWait,
        [&logger = dispatcher_.logger(), &hears = dispatcher_.metrics().listenerHears(),
         setting = listensOnItsOwn() ? "DB_LISTEN_HOST" : "DB_HOST"](bool heard, std::chrono::nanoseconds waited) {
            hears.set(heard ? 1 : 0);
            if (heard) {
                logger.debug(logline::kListenerCheckPassed, "waited", waited);
                return;
            }
            logger.warn(logline::kListenerCheckFailed, "waited", waited, "connection", setting, "cause",
                        "something between this service and PostgreSQL passes LISTEN on but not the "
                        "notifications, most likely a connection pooler in transaction mode",
                        "remedy",
                        "give the listener a connection string of its own, DB_LISTEN_HOST, to PostgreSQL itself "
                        "or to a pool in session mode");
        }};
}

void Notifier::handleNotification(const Context& work, db::DBConnectionManager& dbManager, WorkTables& tables,
                                  const std::string& channel, const std::string& id) const {
    const log::Logger& logger = dispatcher_.logger();
    // A notification that arrives while the database is away is dropped before anything claims its
    // row, and counted.
    if (!dbManager.isConnected()) {
        logger.warn(logline::kNotificationSkippedNotConnected, "channel", channel, "id", id);
        dispatcher_.metrics().dropsDatabaseAway().inc();
        dbManager.triggerReconnect();
        return;
    }
    const auto pool = dbManager.pool();
    // Tested separately because the connection can go between the check above and this call. The
    // pool itself is not used here; the processing goes through `tables`.
    if (!pool) {
        logger.warn(logline::kNotificationSkippedNoPool, "channel", channel, "id", id);
        dispatcher_.metrics().dropsDatabaseAway().inc();
        return;
    }
    if (channel == kOrderChannel) {
        auto done = dispatcher_.orders().processExamOrderByID(work, tables, id);
        if (!done) {
            logger.error(logline::kNotifiedOrderFailed, "id", id, "error", done.error());
            // Only a connection error asks for a new pool; for other failures, such as a refused
            // write to the FHIR server, reconnecting would not help.
            if (db::isDatabaseConnectionError(done.error())) dbManager.triggerReconnect();
        }
    } else if (channel == kLocationChannel) {
        // A fault is logged by the callback and the call then returns no error, so a faulted row
        // is not logged a second time below.
        auto done = dispatcher_.locations().processExamLocationByID(
            work, tables, id, [&logger, &channel, &id](const std::string& fault) {
                logger.error(logline::kNotifiedLocationFaulted, "channel", channel, "id", id, "panic", fault);
            });
        if (!done) {
            logger.error(logline::kNotifiedLocationFailed, "id", id, "error", done.error());
            if (db::isDatabaseConnectionError(done.error())) dbManager.triggerReconnect();
        }
    } else {
        // A channel added to subscribeChannels needs its own branch here, or its ids end in this
        // line.
        logger.error(logline::kNotificationUnrouted, "channel", channel);
    }
}

Result<void> Notifier::listenOnce(const StopContexts& stop, const std::shared_ptr<db::PGPool>& pool,
                                  db::DBConnectionManager& dbManager, WorkTables& tables) const {
    const Context& ctx = stop.intake;

    // Whatever ends the run, nobody listens on this connection any more.
    metrics::Gauge& hears = dispatcher_.metrics().listenerHears();
    // Declared before the connection is made, so a failed connect resets the gauge too. It also
    // runs after the guard below has joined the multiplexer's thread, which therefore cannot raise
    // the gauge again.
    const ScopeExit unheard([&hears] { hears.set(0); });

    auto connected = connectListener(ctx, pool);
    if (!connected) return fail(connected.error());
    db::NotificationMultiplexer& mux = **connected;

    // The multiplexer's own task; stopped when this run ends, for whatever reason.
    auto [runCtx, stopRun] = ctx.withCancel();
    std::jthread runner([&mux, runCtx = runCtx] { (void)mux.run(runCtx); });
    // The jthread's own destructor would not do: it signals a stop token this lambda does not
    // take, and would then join a task nobody told to end. The join must also come before
    // `connected` is destroyed, since the task uses the multiplexer by reference.
    const ScopeExit stopRunner([&stopRun, &runner] {
        stopRun.request_stop();
        runner.join();
    });

    auto subscriptions = subscribeChannels(ctx, mux);
    if (!subscriptions) return fail(subscriptions.error());
    auto served = serveNotifications(stop, pool, dbManager, tables, mux, *subscriptions);
    for (const auto& s : *subscriptions) mux.unsubscribe(s);
    return served;
}

Result<std::unique_ptr<db::NotificationMultiplexer>> Notifier::connectListener(
    const Context& ctx, const std::shared_ptr<db::PGPool>& pool) const {
    auto listenPool = poolToListenOn(pool);
    if (!listenPool) return fail(wrap("listener connect failed", listenPool.error()));
    // The callback ignores the notification it is given: the dropped id is not kept, and the early
    // pass is what gets its row looked at.
    auto connected = db::NotificationMultiplexer::connect(
        ctx, *listenPool, dispatcher_.logger(),
        [&early = dispatcher_.earlyPass(), &drops = dispatcher_.metrics().dropsQueueFull()](const db::Notification&) {
            drops.inc();
            early.request();
        });
    if (!connected) return fail(wrap("listener connect failed", connected.error()));
    (*connected)->checkDelivery(deliveryCheck());
    return connected;
}

Result<std::vector<std::shared_ptr<db::Subscription>>> Notifier::subscribeChannels(
    const Context& ctx, db::NotificationMultiplexer& mux) const {
    std::vector<std::shared_ptr<db::Subscription>> subscriptions;
    for (std::string_view channel : {kOrderChannel, kLocationChannel}) {
        auto subscription = mux.subscribe(std::string(channel));
        if (!subscription->waitListening(ctx)) {
            // A stop is no failure: the shorter list is returned, and serveNotifications ends at
            // once on the same context.
            if (ctx.cancelled()) break;
            return fail(mux.failure().value_or(Error("listener stopped before LISTEN took effect")));
        }
        dispatcher_.logger().info(logline::kListenerSubscribed, "channel", channel);
        subscriptions.push_back(std::move(subscription));
    }
    return subscriptions;
}

Result<void> Notifier::serveNotifications(const StopContexts& stop, const std::shared_ptr<db::PGPool>& pool,
                                          db::DBConnectionManager& dbManager, WorkTables& tables,
                                          db::NotificationMultiplexer& mux,
                                          const std::vector<std::shared_ptr<db::Subscription>>& subscriptions) const {
    const log::Logger& logger = dispatcher_.logger();
    const Context& ctx = stop.intake;
    // The idle wait is limited to one second so that the heartbeat, the pool comparison and the
    // check for a stopped multiplexer come round even when no notification arrives.
    while (!ctx.cancelled()) {
        heartbeat_.beat();
        // A reconnection drops the manager's pool and closes it, and the close
        // waits for this run's connection: end the run and give it back, the
        // keeper starts a new one on the pool that replaces it.
        if (dbManager.pool() != pool) {
            logger.info(logline::kListenerRestarting);
            // Returned as success, so keepListening goes on without its 10 s pause.
            return {};
        }
        if (mux.stopped()) return fail(mux.failure().value_or(Error("listener stopped")));
        // Idle: sleep until a notification arrives rather than polling the
        // queues, so that one is handed on at once.
        if (!handlePending(stop, dbManager, tables, subscriptions)) mux.waitForActivity(ctx, 1s);
    }
    logger.info(logline::kNotifierStopped);
    return {};
}

bool Notifier::handlePending(const StopContexts& stop, db::DBConnectionManager& dbManager, WorkTables& tables,
                             const std::vector<std::shared_ptr<db::Subscription>>& subscriptions) const {
    bool handled = false;
    // Takes at most one notification per channel in a pass, so a burst on one cannot hold up the
    // other. With three orders and one location waiting, the passes handle order and location,
    // then order, then order; the fourth finds nothing and returns false, which lets the caller
    // sleep.
    for (const auto& subscription : subscriptions) {
        // At the stop, waiting notifications are left: their rows wait for
        // the poller after the restart.
        if (stop.intake.cancelled()) break;
        auto notification = subscription->tryTake();
        if (!notification) continue;
        handled = true;
        // A payload of " 42 " becomes "42"; an empty one is not filtered out here and goes on as
        // an empty id.
        const std::string id(text::trimSpace(notification->payload));
        dispatcher_.logger().info(logline::kNotificationReceived, "channel", subscription->channel(), "id", id);
        handleNotification(stop.work, dbManager, tables, subscription->channel(), id);
    }
    return handled;
}

void Notifier::keepListening(const StopContexts& stop, db::DBConnectionManager& dbManager, WorkTables& tables) const {
    const log::Logger& logger = dispatcher_.logger();
    const Context& ctx = stop.intake;
    while (true) {
        heartbeat_.beat();
        // The loop's only return. The pauses below wait on the same context and their results are
        // ignored, because a stop during one is seen here on the next round.
        if (ctx.cancelled()) {
            logger.info(logline::kNotifierStopped);
            return;
        }
        if (!dbManager.isConnected()) {
            logger.warn(logline::kListenerAwaitsReconnection);
            (void)dispatcher_.pause()(ctx, 5s);
            continue;
        }
        const auto pool = dbManager.pool();
        if (!pool) {
            logger.warn(logline::kListenerAwaitsPool);
            (void)dispatcher_.pause()(ctx, 5s);
            continue;
        }
        if (auto ran = listenOnce(stop, pool, dbManager, tables); !ran) {
            logger.error(logline::kListenerFailed, "error", ran.error());
            // A listening connection of its own says nothing about the manager's pool.
            if (db::isDatabaseConnectionError(ran.error()) && !listensOnItsOwn()) dbManager.triggerReconnect();
            (void)dispatcher_.pause()(ctx, 10s);
        }
    }
}

void Notifier::run(const StopContexts& stop) const {
    dispatcher_.runPath(
        Path::Notify, stop, logline::kNotifierConnectionFailed, logline::kNotifierFaulted,
        [&](db::DBConnectionManager& dbManager, WorkTables& tables) {
            keepListening(stop, dbManager, tables);
            // Reached only after keepListening has returned, when no listener run holds a
            // connection of the manager's pool any more.
            dbManager.close();
        },
        heartbeat_);
}

}  // namespace tavrin::dispatcher
