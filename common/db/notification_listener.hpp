#pragma once

// LISTEN/NOTIFY over one dedicated connection, fanned out to subscribers.
// Each subscription has a queue of two notifications; a notification that
// finds its queue full is dropped with an error line. The run keeps its
// connection for as long as it lasts and gives it back to the pool when it
// ends: when its context is cancelled, or with an error when the connection
// is lost.
//
// Optionally the run checks once that its connection hears notifications at
// all (a pooler in transaction mode between it and the server passes LISTEN
// on but never a notification): see DeliveryCheck.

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

// Once the first LISTEN of a run is in force, the run listens on `channel`
// too, sends itself a notification on it with a payload of its own through
// another connection of its pool, and tells `outcome` once, on the run's
// task, whether it came back within `wait` (and how long it took or waited).
//
// Another connection, because a session hears its own notifications within
// the NOTIFY's own answer, and a pooler in transaction mode runs that NOTIFY
// on the very server connection that took the LISTEN: sent on the listening
// connection, the test notification would come back where no other does.
struct DeliveryCheck {
    std::string channel;
    std::chrono::milliseconds wait{2000};
    std::function<void(bool heard, std::chrono::nanoseconds waited)> outcome;
};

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
    static Result<std::unique_ptr<NotificationMultiplexer>> connect(const Context& ctx, std::shared_ptr<PGPool> pool,
                                                                    log::Logger logger, DropHandler onDrop = {});
    ~NotificationMultiplexer();
    NotificationMultiplexer(const NotificationMultiplexer&) = delete;
    NotificationMultiplexer& operator=(const NotificationMultiplexer&) = delete;

    // Arms the delivery check; called before run. When the test notification
    // cannot be sent (no connection of the pool within `wait`), a debug line
    // says so and `outcome` is not told.
    void checkDelivery(DeliveryCheck check);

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
    NotificationMultiplexer(std::shared_ptr<PGPool> pool, Lease lease, log::Logger logger, DropHandler onDrop);
    Result<void> applyChanges(const Context& ctx);
    // The delivery check's steps: started once the first LISTEN is in force
    // (an error only when the listening connection fails), a notification
    // that may be its answer, and the end of its wait.
    Result<void> startCheck(const Context& ctx);
    bool isCheckAnswer(const Notification& notification);
    void expireCheck();
    std::chrono::milliseconds nextWait() const;
    void deliverPending();
    void wake();
    void finish(std::optional<Error> failure);

    const std::shared_ptr<PGPool> pool_;
    Lease lease_;
    const log::Logger logger_;
    const DropHandler onDrop_;
    int wakeFd_ = -1;

    // The delivery check, used on the run's task only.
    std::optional<DeliveryCheck> check_;
    std::string checkPayload_;
    std::optional<std::chrono::steady_clock::time_point> checkSentAt_;
    bool checkDone_ = false;

    mutable std::mutex mu_;
    std::condition_variable_any activity_;
    std::vector<std::shared_ptr<Subscription>> subscriptions_;
    std::vector<std::string> listening_;  // channels with LISTEN in force
    bool stopped_ = false;
    std::optional<Error> failure_;
};

}  // namespace tavrin::db
