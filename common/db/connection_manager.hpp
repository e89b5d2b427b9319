#pragma once

// Owns the PostgreSQL pool of one user of the middleware database, checks it
// every 30 seconds and rebuilds it, without limit, when the database goes
// away. Users take the current pool before each piece of work (pool),
// skip work while it is not connected (isConnected), and ask for a
// reconnection when a statement fails with a connection-type error
// (triggerReconnect, isDatabaseConnectionError).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <thread>

#include "common/context.hpp"
#include "common/db/pg_pool.hpp"
#include "common/error.hpp"
#include "common/log/logger.hpp"
#include "common/metrics/registry.hpp"
#include "common/time/pause.hpp"

namespace tavrin::db {

// The manager's rhythm; tests shorten it.
struct ManagerTiming {
    std::chrono::milliseconds monitorInterval{30'000};
    std::chrono::milliseconds pingTimeout{5'000};
    std::chrono::milliseconds attemptTimeout{10'000};
    std::chrono::milliseconds attemptPause{2'000};
    std::chrono::milliseconds cycleWait{60'000};
    // How long a reconnection waits for the connections that statements still
    // hold before it goes on without them (they are closed when they come back).
    std::chrono::milliseconds leaseWait{10'000};
    // The bound of every statement on the manager's pools (zero: only the
    // callers' own deadlines).
    std::chrono::milliseconds statementTimeout{0};
};

class DBConnectionManager {
public:
    // Nothing is connected yet. Cancelling `ctx` stops the manager as close does.
    // The waits between attempts and cycles go through `pause` (empty: for
    // real).
    DBConnectionManager(const Context& ctx, std::string databaseURL, log::Logger logger, ManagerTiming timing = {},
                        Pause pause = {});
    ~DBConnectionManager();
    DBConnectionManager(const DBConnectionManager&) = delete;
    DBConnectionManager& operator=(const DBConnectionManager&) = delete;

    // The first connection; on success the monitor starts. Not retried here.
    Result<void> connect();
    std::shared_ptr<PGPool> pool() const;
    bool isConnected() const;
    // Queues a reconnection unless one is already queued. Never blocks.
    void triggerReconnect();
    // Stops the monitor and any reconnection, and closes the pool.
    void close();
    // Going away without close stops everything too, without a log line.

    // Counts each reconnection (a lost connection noticed) in `counter`, which
    // outlives the manager. Called before connect.
    void countReconnectsIn(metrics::Counter& counter) { reconnects_ = &counter; }

private:
    void monitorConnection(std::stop_token stop);
    bool checkConnection();
    void handleReconnection();
    // Closes the lost pool, waiting a while for what statements still hold.
    void dropLostPool();
    // One cycle of attempts; true once one of them connected.
    bool reconnectionCycle(int cycle, int& totalAttempts);
    bool attemptReconnection();
    bool takeReconnectRequest();

    const std::string databaseURL_;
    const log::Logger logger_;
    const ManagerTiming timing_;
    const Pause pause_;
    metrics::Counter* reconnects_ = nullptr;
    Context ctx_;
    std::stop_source cancel_;

    mutable std::shared_mutex mu_;  // guards pool_ and isConnected_
    std::shared_ptr<PGPool> pool_;
    bool isConnected_ = false;

    // One queued reconnection request at most.
    std::mutex requestMu_;
    std::condition_variable_any requestReady_;
    bool requested_ = false;

    std::atomic<bool> closed_{false};
    std::jthread monitor_;
};

// Whether `err` means a lost or refused database connection: its full text
// contains one of the known fragments (letter case counts), or the database
// layer marked it as a connection failure.
bool isDatabaseConnectionError(const Error& err);
bool isDatabaseConnectionError(const std::optional<Error>& err);

}  // namespace tavrin::db
