#pragma once

// Keep-alives to the service manager that prove the service's loops still
// turn, not merely that a timer thread is alive.
//
// Each watched loop holds a Heartbeat and beats it once per turn. A thread of
// the Watchdog sends "WATCHDOG=1" every half keep-alive interval, but only
// while every heartbeat has beaten within its own stall limit; when a loop
// falls silent the keep-alives stop and the service manager ends the process
// (and restarts it) one interval later. A loop that waits or works longer
// than its stall limit in one turn must beat meanwhile (Heartbeat::sleepFor
// waits in short slices, beating between them).
//
// Listeners whose I/O runs on event loops are watched through a probe: at
// every tick the watchdog calls it, and the probe posts a no-op to the loops
// that beats the heartbeat once every loop has run it.
//
// Without a keep-alive interval (no WATCHDOG_USEC: outside a service manager,
// and in every test that does not ask for one) the watchdog starts no thread
// and hands out inert heartbeats whose calls cost a null-pointer test.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/context.hpp"
#include "common/log/logger.hpp"

namespace tavrin::systemd {

class Watchdog;

class Heartbeat {
public:
    using Clock = std::chrono::steady_clock;

    // What the watchdog knows of one loop.
    struct Slot {
        std::string name;
        Clock::duration stallLimit{};
        Clock::duration sleepSlice{};  // Heartbeat::sleepFor beats at least this often
        std::atomic<Clock::rep> last{0};
        std::atomic<bool> retired{false};
        std::mutex probeMu;
        std::function<void()> probe;
    };

    // Inert: every call does nothing.
    Heartbeat() = default;

    explicit operator bool() const { return slot_ != nullptr; }

    // The loop is alive now.
    void beat() const noexcept {
        if (slot_) slot_->last.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
    }

    // `ctx.sleepFor(duration)`, beating meanwhile at least once a second (and
    // four times per keep-alive interval).
    bool sleepFor(const Context& ctx, Clock::duration duration) const;

    // The loop has ended for good (e.g. its listener failed and the service
    // goes on without it): no longer watched.
    void retire() const noexcept {
        if (slot_) slot_->retired.store(true, std::memory_order_relaxed);
    }

    // Calls `probe` at every keep-alive tick while the returned handle lives.
    // Destroy the handle before anything the probe uses.
    class ProbeScope {
    public:
        ProbeScope() = default;
        ProbeScope(ProbeScope&& other) noexcept : slot_(std::move(other.slot_)) {}
        ProbeScope& operator=(ProbeScope&& other) noexcept {
            if (this != &other) {
                reset();
                slot_ = std::move(other.slot_);
            }
            return *this;
        }
        ~ProbeScope() { reset(); }
        // Ends the probing now; the watchdog calls the probe no more.
        void reset() noexcept;

    private:
        friend class Heartbeat;
        std::shared_ptr<Slot> slot_;
    };
    [[nodiscard]] ProbeScope probeWith(std::function<void()> probe) const;

private:
    friend class Watchdog;
    explicit Heartbeat(std::shared_ptr<Slot> slot) : slot_(std::move(slot)) {}
    std::shared_ptr<Slot> slot_;
};

class Watchdog {
public:
    using Clock = Heartbeat::Clock;
    using Send = std::function<void()>;

    // Keep-alives every `timeout / 2` through `send`; no keep-alives, and
    // inert heartbeats, when `timeout` is nullopt. Nothing is sent before
    // start().
    Watchdog(log::Logger logger, std::optional<std::chrono::microseconds> timeout, Send send);
    // The service manager's keep-alive interval, and "WATCHDOG=1" sent to it.
    explicit Watchdog(log::Logger logger);
    ~Watchdog();
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

    bool enabled() const { return timeout_.has_value(); }

    // A heartbeat for the loop `name`, alive from now on. A loop is stalled
    // once it has not beaten for `stallLimit`; a limit shorter than the
    // keep-alive interval is raised to it.
    Heartbeat heartbeat(std::string name, std::chrono::nanoseconds stallLimit = {});

    // Starts sending keep-alives.
    void start();
    // Stops sending them (the stop of the service has begun: its loops end).
    void stop();

private:
    void run(std::stop_token stop);
    // The first stalled loop and how long it has been silent, if any.
    std::optional<std::pair<std::string, Clock::duration>> stalled(Clock::time_point now);

    log::Logger logger_;
    std::optional<std::chrono::microseconds> timeout_;
    Send send_;
    std::mutex mu_;
    std::vector<std::shared_ptr<Heartbeat::Slot>> slots_;
    std::jthread thread_;
};

// What a listener reports of itself: that it is bound (called once, right
// after the bind), and, through a probe on its heartbeat, that its I/O loops
// still run. Both are optional.
struct ListenerWatch {
    std::function<void()> bound;
    Heartbeat heartbeat;
};

}  // namespace tavrin::systemd
