#pragma once

// Cancellation and deadlines passed explicitly to every call that may block.
// A Context is cheap to copy. Children see their parent's cancellation; a
// child's deadline is never later than its parent's.

#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>
#include <utility>

#include "common/error.hpp"

namespace tavrin {

class Context {
public:
    using Clock = std::chrono::steady_clock;

    // Never cancelled, no deadline.
    Context() = default;

    // A child that is also cancelled by the returned source.
    std::pair<Context, std::stop_source> withCancel() const;
    Context withTimeout(Clock::duration timeout) const { return withDeadline(Clock::now() + timeout); }
    Context withDeadline(Clock::time_point deadline) const;

    bool cancelled() const;  // cancelled, deadline aside
    // Fires on cancellation (never, for a context that cannot be cancelled).
    std::stop_token stopToken() const;
    bool expired() const { return deadline_ && Clock::now() >= *deadline_; }
    // Cancelled or past its deadline: the work under it should stop.
    bool stopRequested() const { return cancelled() || expired(); }
    std::optional<Clock::time_point> deadline() const { return deadline_; }
    // Time left before the deadline (zero when past), or nullopt without one.
    std::optional<Clock::duration> remaining() const;

    // Why the work under it stops: "context canceled" (tagged cancelled) or
    // "context deadline exceeded" (tagged time-out); meaningful once
    // stopRequested().
    Error stopReason() const;

    // Sleeps for `duration`, waking early when the context is cancelled or
    // its deadline passes. Returns true when the whole time was slept.
    bool sleepFor(Clock::duration duration) const;

private:
    struct Node;
    std::shared_ptr<Node> node_;  // null: never cancelled
    std::optional<Clock::time_point> deadline_;
};

}  // namespace tavrin
