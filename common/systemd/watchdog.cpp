#include "common/systemd/watchdog.hpp"

#include <algorithm>
#include <condition_variable>
#include <utility>

#include "common/log_lines.hpp"
#include "common/systemd/notify.hpp"

namespace tavrin::systemd {

namespace {

constexpr auto kLongestSleepSlice = std::chrono::seconds(1);

}  // namespace

bool Heartbeat::sleepFor(const Context& ctx, Clock::duration duration) const {
    if (!slot_) return ctx.sleepFor(duration);
    const auto until = Clock::now() + duration;
    while (true) {
        beat();
        const auto now = Clock::now();
        if (now >= until) return true;
        const auto slice = std::min<Clock::duration>(until - now, slot_->sleepSlice);
        if (!ctx.sleepFor(slice)) return false;
    }
}

void Heartbeat::ProbeScope::reset() noexcept {
    if (!slot_) return;
    {
        std::lock_guard lock(slot_->probeMu);
        slot_->probe = nullptr;
    }
    slot_.reset();
}

Heartbeat::ProbeScope Heartbeat::probeWith(std::function<void()> probe) const {
    ProbeScope scope;
    if (!slot_) return scope;
    std::lock_guard lock(slot_->probeMu);
    slot_->probe = std::move(probe);
    scope.slot_ = slot_;
    return scope;
}

Watchdog::Watchdog(log::Logger logger, std::optional<std::chrono::microseconds> timeout, Send send)
    : logger_(std::move(logger)), timeout_(timeout), send_(std::move(send)) {}

Watchdog::Watchdog(log::Logger logger) : Watchdog(std::move(logger), watchdogTimeout(), [] { notify("WATCHDOG=1"); }) {}

Watchdog::~Watchdog() { stop(); }

Heartbeat Watchdog::heartbeat(std::string name, std::chrono::nanoseconds stallLimit) {
    if (!timeout_) return {};
    auto slot = std::make_shared<Heartbeat::Slot>();
    slot->name = std::move(name);
    slot->stallLimit = std::max<Clock::duration>(std::chrono::duration_cast<Clock::duration>(stallLimit), *timeout_);
    slot->sleepSlice = std::min<Clock::duration>(kLongestSleepSlice, *timeout_ / 4);
    slot->last.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
    std::lock_guard lock(mu_);
    slots_.push_back(slot);
    return Heartbeat(std::move(slot));
}

void Watchdog::start() {
    if (!timeout_ || thread_.joinable()) return;
    thread_ = std::jthread([this](std::stop_token stop) { run(std::move(stop)); });
}

void Watchdog::stop() {
    if (!thread_.joinable()) return;
    thread_.request_stop();
    // The stop may begin on the watchdog's own thread (a probe never does
    // that, but a send hook might); never join oneself.
    if (thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

std::optional<std::pair<std::string, Watchdog::Clock::duration>> Watchdog::stalled(Clock::time_point now) {
    std::lock_guard lock(mu_);
    for (const auto& slot : slots_) {
        if (slot->retired.load(std::memory_order_relaxed)) continue;
        const Clock::time_point last(Clock::duration(slot->last.load(std::memory_order_relaxed)));
        if (now - last > slot->stallLimit) return std::make_pair(slot->name, now - last);
    }
    return std::nullopt;
}

void Watchdog::run(std::stop_token stop) {
    const auto tick = std::chrono::duration_cast<Clock::duration>(*timeout_) / 2;
    std::mutex mu;
    std::condition_variable_any cv;
    bool withheld = false;
    while (!stop.stop_requested()) {
        // The probes post their no-ops now; their beats count at the next tick.
        std::vector<std::shared_ptr<Heartbeat::Slot>> slots;
        {
            std::lock_guard lock(mu_);
            slots = slots_;
        }
        for (const auto& slot : slots) {
            std::lock_guard lock(slot->probeMu);
            if (slot->probe) slot->probe();
        }

        if (const auto silent = stalled(Clock::now())) {
            if (!withheld) {
                logger_.warn(logline::kWatchdogLoopStalled, "loop", silent->first, "silent_for",
                             std::chrono::duration_cast<std::chrono::milliseconds>(silent->second));
            }
            withheld = true;
        } else {
            if (withheld) logger_.info(logline::kWatchdogLoopsAlive);
            withheld = false;
            send_();
        }

        std::unique_lock lock(mu);
        cv.wait_for(lock, stop, tick, [] { return false; });
    }
}

}  // namespace tavrin::systemd
