#include "common/db/connection_manager.hpp"
#include "common/log_lines.hpp"

#include <array>
#include <string_view>
#include <utility>

namespace tavrin::db {

DBConnectionManager::DBConnectionManager(const Context& ctx, std::string databaseURL, log::Logger logger,
                                         ManagerTiming timing, Pause pause)
    : databaseURL_(std::move(databaseURL)),
      logger_(std::move(logger)),
      timing_(timing),
      pause_(realPauseUnlessSet(std::move(pause))) {
    auto [own, cancel] = ctx.withCancel();
    ctx_ = own;
    cancel_ = cancel;
}

DBConnectionManager::~DBConnectionManager() {
    // A manager abandoned without Close (its first connection failed) goes
    // quietly; one still running is stopped as Close would.
    if (!closed_.exchange(true)) {
        cancel_.request_stop();
        std::shared_ptr<PGPool> pool;
        {
            std::unique_lock lock(mu_);
            pool = std::exchange(pool_, nullptr);
        }
        if (pool) pool->close();
    }
    if (monitor_.joinable()) monitor_.join();
}

Result<void> DBConnectionManager::connect() {
    std::unique_lock lock(mu_);
    auto pool = PGPool::create(databaseURL_, PGPool::kDefaultMaxConnections, timing_.statementTimeout);
    if (!pool) return fail(wrap("failed to create database pool", pool.error()));
    if (auto pinged = (*pool)->ping(ctx_); !pinged) {
        (*pool)->close();
        return fail(wrap("database ping failed", pinged.error()));
    }
    pool_ = std::move(*pool);
    isConnected_ = true;
    logger_.info(logline::kDatabaseConnected);
    monitor_ = std::jthread([this](std::stop_token stop) { monitorConnection(stop); });
    return {};
}

std::shared_ptr<PGPool> DBConnectionManager::pool() const {
    std::shared_lock lock(mu_);
    return pool_;
}

bool DBConnectionManager::isConnected() const {
    std::shared_lock lock(mu_);
    return isConnected_;
}

void DBConnectionManager::triggerReconnect() {
    {
        std::lock_guard lock(requestMu_);
        if (requested_) return;  // the waiting request stands for this one too
        requested_ = true;
    }
    requestReady_.notify_all();
}

bool DBConnectionManager::takeReconnectRequest() {
    std::lock_guard lock(requestMu_);
    return std::exchange(requested_, false);
}

void DBConnectionManager::monitorConnection(std::stop_token stop) {
    const std::stop_token cancelled = ctx_.stopToken();
    auto nextTick = std::chrono::steady_clock::now() + timing_.monitorInterval;
    while (true) {
        {
            std::unique_lock lock(requestMu_);
            // Wakes for a request, the manager's cancellation or the next tick.
            std::stop_callback wakeOnCancel(cancelled, [this] { requestReady_.notify_all(); });
            requestReady_.wait_until(lock, stop, nextTick, [&] { return requested_ || cancelled.stop_requested(); });
        }
        if (stop.stop_requested() || cancelled.stop_requested()) return;
        if (takeReconnectRequest()) {
            handleReconnection();
            continue;
        }
        if (std::chrono::steady_clock::now() >= nextTick) {
            nextTick += timing_.monitorInterval;
            // Ticks missed while reconnecting are not made up, one at most.
            if (nextTick < std::chrono::steady_clock::now()) nextTick = std::chrono::steady_clock::now();
            if (!checkConnection()) triggerReconnect();
        }
    }
}

bool DBConnectionManager::checkConnection() {
    std::shared_ptr<PGPool> pool;
    {
        std::shared_lock lock(mu_);
        pool = pool_;
    }
    if (!pool) return false;
    if (auto pinged = pool->ping(ctx_.withTimeout(timing_.pingTimeout)); !pinged) {
        logger_.warn(logline::kDatabaseCheckFailed, "error", pinged.error());
        std::unique_lock lock(mu_);
        isConnected_ = false;
        return false;
    }
    return true;
}

void DBConnectionManager::handleReconnection() {
    logger_.info(logline::kReconnectionStarting);
    if (reconnects_) reconnects_->inc();
    dropLostPool();

    int totalAttempts = 0;
    for (int cycle = 1;;) {
        if (ctx_.cancelled()) {
            logger_.info(logline::kReconnectionCancelled);
            return;
        }
        if (reconnectionCycle(cycle, totalAttempts)) return;
        logger_.info(logline::kReconnectionCycleFailed, "cycle", cycle, "total_attempts", totalAttempts);
        const bool waited = pause_(ctx_, timing_.cycleWait);
        ++cycle;
        if (!waited) {
            logger_.info(logline::kReconnectionCancelledWhileWaiting);
            return;
        }
    }
}

void DBConnectionManager::dropLostPool() {
    std::shared_ptr<PGPool> old;
    {
        std::unique_lock lock(mu_);
        isConnected_ = false;
        old = std::exchange(pool_, nullptr);
    }
    // Closing waits for borrowed connections; done outside the lock so that
    // readers are not held up meanwhile. A statement stuck on the lost server
    // must not hold up the reconnection for ever: after a while it goes on,
    // and what is still borrowed is closed when it comes back.
    if (old) {
        if (const std::size_t inUse = old->closeWithin(timing_.leaseWait); inUse > 0) {
            logger_.warn(logline::kLostPoolStillInUse, "in_use", inUse);
        }
    }
}

bool DBConnectionManager::reconnectionCycle(int cycle, int& totalAttempts) {
    logger_.info(logline::kReconnectionCycleStarting, "cycle", cycle);
    for (int attempt = 1; attempt <= 3; ++attempt) {
        ++totalAttempts;
        logger_.info(logline::kReconnectionAttemptStarting, "cycle", cycle, "attempt", attempt, "total_attempts",
                     totalAttempts);
        if (attemptReconnection()) {
            logger_.info(logline::kDatabaseReconnected, "cycle", cycle, "attempt", attempt, "total_attempts",
                         totalAttempts);
            return true;
        }
        logger_.error(logline::kReconnectionAttemptFailed, "cycle", cycle, "attempt", attempt, "total_attempts",
                      totalAttempts);
        // The pause between attempts does not watch the context: cancellation
        // is noticed at the cycle's end.
        if (attempt < 3) (void)pause_(Context(), timing_.attemptPause);
    }
    return false;
}

bool DBConnectionManager::attemptReconnection() {
    const Context attemptCtx = ctx_.withTimeout(timing_.attemptTimeout);
    auto pool = PGPool::create(databaseURL_, PGPool::kDefaultMaxConnections, timing_.statementTimeout);
    if (!pool) {
        logger_.error(logline::kReconnectionPoolNotCreated, "error", pool.error());
        return false;
    }
    if (auto pinged = (*pool)->ping(attemptCtx); !pinged) {
        (*pool)->close();
        logger_.error(logline::kReconnectionPingFailed, "error", pinged.error());
        return false;
    }
    std::unique_lock lock(mu_);
    if (ctx_.cancelled()) {
        // Closed meanwhile: the new pool must not outlive the manager.
        lock.unlock();
        (*pool)->close();
        return false;
    }
    pool_ = std::move(*pool);
    isConnected_ = true;
    return true;
}

void DBConnectionManager::close() {
    if (closed_.exchange(true)) return;
    cancel_.request_stop();
    std::shared_ptr<PGPool> pool;
    {
        std::unique_lock lock(mu_);
        pool = std::exchange(pool_, nullptr);
        isConnected_ = false;
    }
    if (pool) pool->close();
    logger_.info(logline::kConnectionManagerClosed);
}

// This classification is by text on purpose: what counts as a connection
// error is the list of texts below, whichever layer (libpq, a pool, a
// connector) wrote the message. The tag covers what the database layer marks
// itself.
bool isDatabaseConnectionError(const Error& err) {
    static constexpr std::array<std::string_view, 10> kFragments = {
        "connection refused",
        "connection reset",
        "connection closed",
        "no connection to the server",
        "server closed the connection",
        "connection timeout",
        "network is unreachable",
        "broken pipe",
        "connection lost",
        "connection terminated",
    };
    for (std::string_view fragment : kFragments) {
        if (err.message().find(fragment) != std::string::npos) return true;
    }
    // libpq words some failures in other letter case ("Connection refused");
    // the database layer marks those itself.
    return is(err, kConnectionLostTag);
}

bool isDatabaseConnectionError(const std::optional<Error>& err) { return err && isDatabaseConnectionError(*err); }

}  // namespace tavrin::db
