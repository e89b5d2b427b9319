#pragma once

// How the services wait between attempts. Every wait goes through a Pause,
// so that a test can hand in one that returns at once, counts the waits or
// records their lengths, and no code sleeps on its own.

#include <chrono>
#include <functional>
#include <utility>

#include "common/context.hpp"

namespace tavrin {

// Waits `duration` under `ctx`; true when the whole time passed, false when
// the context was cancelled or its deadline came first.
using Pause = std::function<bool(const Context& ctx, std::chrono::nanoseconds duration)>;

// The real wait: sleeps, waking early when `ctx` is cancelled or its deadline
// passes. A default-constructed Context never ends, so it sleeps the whole time.
inline bool sleepUnlessCancelled(const Context& ctx, std::chrono::nanoseconds duration) {
    return ctx.sleepFor(duration);
}

// A Pause that was not given waits for real.
inline Pause realPauseUnlessSet(Pause pause) { return pause ? std::move(pause) : Pause(sleepUnlessCancelled); }

}  // namespace tavrin
