/*
 * Shares one PostgreSQL connection among many subscribers to notification channels. Subscribers
 * edit the subscription list under mu_ and wake the loop in run through an eventfd; the loop alone
 * talks on the leased connection, turning list changes into LISTEN and UNLISTEN and copying
 * arrivals into the subscribers' queues. Queues, listening state and the stop result share that
 * one mutex, and activity_ tells waiters when they change. checkDelivery has to come before run,
 * since the check's fields are used without the lock.
 */
#include "common/db/notification_listener.hpp"
#include "common/log_lines.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <stop_token>

#include <fmt/format.h>

namespace tavrin::db {

namespace {

// Upper bound of one wait in run, so the loop goes round even when nothing arrives.
constexpr auto kLongestWait = std::chrono::seconds(30);

// "examOrder" -> "\"examOrder\"": quoted, so the letter case is kept.
std::string quoteIdentifier(std::string_view name) {
    std::string out = "\"";
    for (const char c : name) {
        // A quote inside the name is doubled, so a"b becomes "a""b". LISTEN and UNLISTEN take an
        // identifier, which cannot be passed as a query parameter.
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
    return out;
}

// A payload no other listener sends: the process, a count of the process's
// listeners and a random part (processes on other machines share the pid).
std::string uniquePayload() {
    static std::atomic<unsigned> made{0};
    // Drawn once per process. Process 4021 asking a second time gets "4021-2-" followed by the 16
    // hex digits of the salt.
    static const std::uint64_t salt = [] {
        std::random_device device;
        return (static_cast<std::uint64_t>(device()) << 32) ^ device();
    }();
    return fmt::format("{}-{}-{:016x}", ::getpid(), ++made, salt);
}

}  // namespace

std::optional<Notification> Subscription::tryTake() {
    std::lock_guard lock(owner_.mu_);
    if (queue_.empty()) return std::nullopt;
    Notification n = std::move(queue_.front());
    queue_.pop_front();
    return n;
}

bool Subscription::waitListening(const Context& ctx) {
    std::unique_lock lock(owner_.mu_);
    const auto until = ctx.deadline().value_or(std::chrono::steady_clock::time_point::max());
    owner_.activity_.wait_until(lock, ctx.stopToken(), until, [this] { return listening_ || owner_.stopped_; });
    return listening_;
}

// The eventfd is non-blocking because run reads it on every turn, also when nobody has called
// wake. The notice handler holds its own copy of the logger, not a pointer to this object.
NotificationMultiplexer::NotificationMultiplexer(std::shared_ptr<PGPool> pool, Lease lease, log::Logger logger,
                                                 DropHandler onDrop)
    : pool_(std::move(pool)),
      lease_(std::move(lease)),
      logger_(std::move(logger)),
      onDrop_(std::move(onDrop)),
      wakeFd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
    // The server's last words before it goes away arrive as a notice.
    lease_->setNoticeHandler([logger = logger_](std::string_view notice) {
        logger.warn(logline::kListenerNoticeReceived, "notice", notice);
    });
}

NotificationMultiplexer::~NotificationMultiplexer() {
    if (lease_) lease_->setNoticeHandler(nullptr);
    if (wakeFd_ >= 0) ::close(wakeFd_);
}

Result<std::unique_ptr<NotificationMultiplexer>> NotificationMultiplexer::connect(const Context& ctx,
                                                                                  std::shared_ptr<PGPool> pool,
                                                                                  log::Logger logger,
                                                                                  DropHandler onDrop) {
    auto lease = pool->acquire(ctx);
    if (!lease) return fail(lease.error());
    // The constructor is private, so std::make_unique cannot reach it.
    return std::unique_ptr<NotificationMultiplexer>(
        new NotificationMultiplexer(std::move(pool), std::move(*lease), std::move(logger), std::move(onDrop)));
}

void NotificationMultiplexer::checkDelivery(DeliveryCheck check) {
    check_ = std::move(check);
    checkPayload_ = uniquePayload();
}

Result<void> NotificationMultiplexer::startCheck(const Context& ctx) {
    if (!check_ || checkSentAt_ || checkDone_) return {};
    {
        std::lock_guard lock(mu_);
        if (listening_.empty()) return {};
    }
    // LISTEN has to be in force before the test notification goes out, because PostgreSQL does not
    // keep notifications for sessions that start listening later.
    if (auto done = lease_->exec(ctx, "LISTEN " + quoteIdentifier(check_->channel)); !done) return fail(done.error());
    // Taken before sending, so the time the pool and the server need for pg_notify counts towards
    // the wait.
    checkSentAt_ = std::chrono::steady_clock::now();
    const Context limited = ctx.withTimeout(check_->wait);
    if (auto sent = pool_->exec(limited, "SELECT pg_notify($1, $2)", {check_->channel, checkPayload_}); !sent) {
        // A failed send ends the check but not the run, since the listening connection is not the
        // one that failed.
        checkDone_ = true;
        if (!ctx.cancelled()) logger_.debug(logline::kTestNotificationNotSent, "error", sent.error());
    }
    return {};
}

// True means the notification is used up and deliverPending passes it to no subscriber. That holds
// for everything on the check's channel, including an answer that comes after expireCheck has
// given up.
bool NotificationMultiplexer::isCheckAnswer(const Notification& notification) {
    if (!check_ || notification.channel != check_->channel) return false;
    // Another listener's test notification is not an answer, and is nobody's business here.
    if (notification.payload != checkPayload_ || checkDone_ || !checkSentAt_) return true;
    checkDone_ = true;
    check_->outcome(true, std::chrono::steady_clock::now() - *checkSentAt_);
    return true;
}

void NotificationMultiplexer::expireCheck() {
    if (!check_ || checkDone_ || !checkSentAt_) return;
    const auto waited = std::chrono::steady_clock::now() - *checkSentAt_;
    if (waited < check_->wait) return;
    // Set before the outcome is told, as in isCheckAnswer, so whichever of the two comes first is
    // the only one to report.
    checkDone_ = true;
    check_->outcome(false, waited);
}

std::chrono::milliseconds NotificationMultiplexer::nextWait() const {
    if (!check_ || checkDone_ || !checkSentAt_) return kLongestWait;
    const auto left = *checkSentAt_ + check_->wait - std::chrono::steady_clock::now();
    // Rounded up so the loop does not wake just short of the deadline: with a wait of 2000 ms and
    // 1500.4 ms gone, 499.6 ms are left and 500 is returned. An overdue check gives 1 ms.
    return std::clamp(std::chrono::ceil<std::chrono::milliseconds>(left), std::chrono::milliseconds(1),
                      std::chrono::milliseconds(kLongestWait));
}

void NotificationMultiplexer::wake() {
    const std::uint64_t one = 1;
    // The result can be ignored: a write refused because the counter is full means the descriptor
    // is readable already.
    [[maybe_unused]] const auto written = ::write(wakeFd_, &one, sizeof one);
}

// The subscription refers back to this multiplexer and locks its mutex, so it must not be used
// after the multiplexer is destroyed.
std::shared_ptr<Subscription> NotificationMultiplexer::subscribe(const std::string& channel) {
    std::shared_ptr<Subscription> subscription(new Subscription(channel, *this));
    {
        std::lock_guard lock(mu_);
        subscriptions_.push_back(subscription);
    }
    wake();
    return subscription;
}

void NotificationMultiplexer::unsubscribe(const std::shared_ptr<Subscription>& subscription) {
    {
        // The list changes before wake, so the turn that follows sees it. UNLISTEN is sent on that
        // turn, and only if no other subscription names the channel.
        std::lock_guard lock(mu_);
        std::erase(subscriptions_, subscription);
    }
    wake();
}

Result<void> NotificationMultiplexer::applyChanges(const Context& ctx) {
    std::vector<std::string> toListen;
    std::vector<std::string> toUnlisten;
    {
        std::lock_guard lock(mu_);
        for (const auto& s : subscriptions_) {
            const bool known = std::find(listening_.begin(), listening_.end(), s->channel()) != listening_.end() ||
                               std::find(toListen.begin(), toListen.end(), s->channel()) != toListen.end();
            if (!known) toListen.push_back(s->channel());
        }
        for (const auto& channel : listening_) {
            const bool wanted = std::any_of(subscriptions_.begin(), subscriptions_.end(),
                                            [&](const auto& s) { return s->channel() == channel; });
            if (!wanted) toUnlisten.push_back(channel);
        }
    }
    // The statements run without mu_, so subscribers are not held up by a round trip to the
    // server. listening_ changes only after the server has agreed.
    for (const auto& channel : toUnlisten) {
        if (auto done = lease_->exec(ctx, "UNLISTEN " + quoteIdentifier(channel)); !done) return fail(done.error());
        std::lock_guard lock(mu_);
        std::erase(listening_, channel);
    }
    for (const auto& channel : toListen) {
        if (auto done = lease_->exec(ctx, "LISTEN " + quoteIdentifier(channel)); !done) return fail(done.error());
        std::lock_guard lock(mu_);
        listening_.push_back(channel);
        for (const auto& s : subscriptions_) {
            if (s->channel() == channel) s->listening_ = true;
        }
    }
    if (!toListen.empty()) activity_.notify_all();
    return {};
}

void NotificationMultiplexer::deliverPending() {
    bool delivered = false;
    while (PGnotify* n = PQnotifies(lease_->raw())) {
        Notification notification{n->relname, n->extra != nullptr ? n->extra : ""};
        // libpq hands over ownership of the notification, and both strings have been copied by
        // now.
        PQfreemem(n);
        if (isCheckAnswer(notification)) continue;
        std::lock_guard lock(mu_);
        for (const auto& s : subscriptions_) {
            if (s->channel() != notification.channel) continue;
            // Each subscription is judged alone: with two waiting, the third is dropped here while
            // other queues still get it. The drop handler runs with mu_ held, so it must not call
            // back into anything that takes that lock.
            if (s->queue_.size() >= Subscription::kQueueCapacity) {
                logger_.error(logline::kPGNotificationDropped, "payload", notification.payload);
                if (onDrop_) onDrop_(notification);
                continue;
            }
            s->queue_.push_back(notification);
            delivered = true;
        }
    }
    if (delivered) activity_.notify_all();
}

void NotificationMultiplexer::finish(std::optional<Error> failure) {
    // Given back before stopped_ is set, so whoever sees the run stopped knows that it has let go
    // of the connection.
    lease_.release();
    {
        std::lock_guard lock(mu_);
        stopped_ = true;
        failure_ = std::move(failure);
    }
    activity_.notify_all();
}

Result<void> NotificationMultiplexer::run(const Context& ctx) {
    // Cancellation writes to the eventfd too, which ends a wait in progress.
    std::stop_callback wakeOnCancel(ctx.stopToken(), [this] { wake(); });
    while (true) {
        if (ctx.cancelled()) {
            finish(std::nullopt);
            return {};
        }
        auto ready = applyChanges(ctx);
        if (ready) ready = startCheck(ctx);
        if (!ready) {
            // A statement cut short by cancellation is a normal end, not a failure.
            if (ctx.cancelled()) {
                finish(std::nullopt);
                return {};
            }
            finish(ready.error());
            return fail(ready.error());
        }
        // Notifications may have come in with the answers to the statements above. They already
        // sit in libpq, where the wait on the socket would not notice them.
        deliverPending();
        // Runs after delivery, so an answer already received counts even when its time is up.
        expireCheck();
        lease_->waitReadable(ctx, wakeFd_, nextWait());
        std::uint64_t drained = 0;
        // Resets the counter to zero, however many wakes it holds; left unread, it would end every
        // later wait at once. A wake that came after applyChanges is not lost, as it ends the wait
        // and the next turn applies the change.
        [[maybe_unused]] const auto read = ::read(wakeFd_, &drained, sizeof drained);
        if (PQconsumeInput(lease_->raw()) == 0 || !lease_->usable()) {
            Error err = lease_->connectionError("server closed the connection unexpectedly");
            err.tag(kConnectionLostTag).tag(kDatabaseLostTag);
            finish(err);
            return fail(std::move(err));
        }
        deliverPending();
        expireCheck();
    }
}

void NotificationMultiplexer::waitForActivity(const Context& ctx, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    auto until = std::chrono::steady_clock::now() + timeout;
    if (const auto deadline = ctx.deadline()) until = std::min(until, *deadline);
    // A notification in any subscription's queue ends the wait, not just one in the caller's.
    // While it stays untaken, further calls return at once.
    activity_.wait_until(lock, ctx.stopToken(), until, [this] {
        if (stopped_) return true;
        return std::any_of(subscriptions_.begin(), subscriptions_.end(),
                           [](const auto& s) { return !s->queue_.empty(); });
    });
}

bool NotificationMultiplexer::stopped() const {
    std::lock_guard lock(mu_);
    return stopped_;
}

// Empty while the run goes on and also after a cancelled one; stopped tells the two apart.
std::optional<Error> NotificationMultiplexer::failure() const {
    std::lock_guard lock(mu_);
    return failure_;
}

}  // namespace tavrin::db
