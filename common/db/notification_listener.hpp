#pragma once

// LISTEN/NOTIFY over one dedicated connection, fanned out to subscribers.
// Each subscription has a queue of two notifications; a notification that
// finds its queue full is dropped with an error line. The run keeps its
// connection for as long as it lasts and gives it back to the pool when it
// ends: when its context is cancelled, or with an error when the connection
// is lost.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/context.hpp"
#include "common/db/pg_pool.hpp"
#include "common/error.hpp"
#include "common/log/logger.hpp"

namespace tavrin::db {

struct Notification {
    std::string channel;
    std::string payload;
};

class NotificationMultiplexer;

class Subscription {
public:
    static constexpr std::size_t kQueueCapacity = 2;

    const std::string& channel() const { return channel_; }
    // The oldest waiting notification, without waiting.
    std::optional<Notification> tryTake();
    // Waits until LISTEN is in force; false when the context ended first or
    // the run stopped.
    bool waitListening(const Context& ctx);

private:
    friend class NotificationMultiplexer;
    explicit Subscription(std::string channel, NotificationMultiplexer& owner)
        : channel_(std::move(channel)), owner_(owner) {}

    const std::string channel_;
    NotificationMultiplexer& owner_;
    std::deque<Notification> queue_;  // guarded by the multiplexer's lock
    bool listening_ = false;
};

class NotificationMultiplexer {
public:
    // Told about every notification dropped because its queue was full.
    using DropHandler = std::function<void(const Notification&)>;

    // Takes one connection from `pool` for the multiplexer's life.
    static Result<std::unique_ptr<NotificationMultiplexer>> connect(const Context& ctx, std::shared_ptr<PgPool> pool,
                                                                    log::Logger logger, DropHandler onDrop = {});
    ~NotificationMultiplexer();
    NotificationMultiplexer(const NotificationMultiplexer&) = delete;
    NotificationMultiplexer& operator=(const NotificationMultiplexer&) = delete;

    // Applies subscription changes (LISTEN / UNLISTEN) and waits for
    // notifications, at most 30 seconds at a time, until `ctx` is cancelled
    // (no error) or the connection fails (that error). Gives the connection
    // back when it returns.
    Result<void> run(const Context& ctx);

    std::shared_ptr<Subscription> subscribe(const std::string& channel);
    void unsubscribe(const std::shared_ptr<Subscription>& subscription);

    // Waits until a subscription holds a notification, the run has stopped,
    // `timeout` has passed or `ctx` is done.
    void waitForActivity(const Context& ctx, std::chrono::milliseconds timeout);
    // Whether the run has ended, and with which error.
    bool stopped() const;
    std::optional<Error> failure() const;

private:
    friend class Subscription;
    NotificationMultiplexer(Lease lease, log::Logger logger, DropHandler onDrop);
    Result<void> applyChanges(const Context& ctx);
    void deliverPending();
    void wake();
    void finish(std::optional<Error> failure);

    Lease lease_;
    const log::Logger logger_;
    const DropHandler onDrop_;
    int wakeFd_ = -1;

    mutable std::mutex mu_;
    std::condition_variable_any activity_;
    std::vector<std::shared_ptr<Subscription>> subscriptions_;
    std::vector<std::string> listening_;  // channels with LISTEN in force
    bool stopped_ = false;
    std::optional<Error> failure_;
};

}  // namespace tavrin::db
