#pragma once

// The connectors that retry (report verification, HIS order writer) make up
// to two batches of N attempts with a pause between the batches. N is the
// connector's configured retry count.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>

#include "common/context.hpp"

namespace tavrin::custom {

// N for a configured count: a count below 1 counts as 1, so an item always
// gets at least one attempt per batch. Counts so large that 2 × N would not
// fit are held at the largest that does.
inline std::int64_t retryBatchSize(std::int64_t configured) {
    constexpr std::int64_t kLargest = std::numeric_limits<std::int64_t>::max() / 2;
    return configured < 1 ? 1 : std::min(configured, kLargest);
}

// Waits between the two batches of attempts. The pause ends early only when
// the work context is cancelled (the stop's drain deadline), never at the
// stop signal itself.
using Pause = std::function<void(const Context&, std::chrono::nanoseconds)>;

inline void pauseUnlessCut(const Context& ctx, std::chrono::nanoseconds duration) { ctx.sleepFor(duration); }

}  // namespace tavrin::custom
