#pragma once

// The connectors that retry (report verification, HIS order writer) make up
// to two batches of N attempts with a pause between the batches. N is the
// connector's configured retry count.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>

#include "common/context.hpp"
#include "common/error.hpp"
#include "common/log/logger.hpp"
#include "common/time/pause.hpp"
#include "custom/log_lines.hpp"
#include "custom/sync/customer_sync.hpp"

namespace tavrin::custom {

// N for a configured count: a count below 1 counts as 1, so an item always
// gets at least one attempt per batch. Counts so large that 2 × N would not
// fit are held at the largest that does.
inline std::int64_t retryBatchSize(std::int64_t configured) {
    constexpr std::int64_t kLargest = std::numeric_limits<std::int64_t>::max() / 2;
    return configured < 1 ? 1 : std::min(configured, kLargest);
}

// The pause between the two batches.
inline constexpr std::chrono::seconds kRetryBatchPause{5};

// What a connector adds to the retries of one item: its status notes at each
// turn. Every one may be left empty.
struct RetryNotes {
    // The first batch failed; called after its log line, before the pause.
    std::function<void(std::int64_t batch)> batchFailed;
    // Attempt `attempt` of `total` is about to start (from the second one on).
    std::function<void(std::int64_t attempt, std::int64_t total)> retrying;
    // An attempt after the first succeeded; called before its log line.
    std::function<void(std::int64_t attempt)> succeededAfterRetry;
    // Every attempt failed; called before the final error line, with the last
    // error, which it may tag.
    std::function<void(std::int64_t total, Error& last)> gaveUp;
};

// Runs `attempt` in up to two batches of retryBatchSize(configured) attempts,
// kRetryBatchPause between them (waited through `pause`), until one succeeds or skips. `logger` carries
// the item's attributes ("id", "accession_number", …), which every retry
// line shows first. The pause is not cut short by the stop signal: the work
// in hand may finish within the drain deadline, and only that deadline (the
// cancellation of `ctx`) ends it; after it, no attempt is made and the last
// error is returned as it is.
template <class Attempt>
Result<Handled> retryInBatches(const Context& ctx, std::int64_t configured, const Pause& pause,
                               const log::Logger& logger, Attempt&& attempt, const RetryNotes& notes = {}) {
    const std::int64_t batch = retryBatchSize(configured);
    const std::int64_t total = 2 * batch;
    std::optional<Error> last;
    for (std::int64_t n = 1; n <= total; ++n) {
        if (n == batch + 1) {
            logger.info(logline::kFirstAttemptBatchFailed, "attempts_done", batch);
            if (notes.batchFailed) notes.batchFailed(batch);
            (void)pause(ctx, kRetryBatchPause);
        }
        if (n > 1 && notes.retrying) notes.retrying(n, total);

        Result<Handled> outcome = attempt();
        if (outcome && *outcome == Handled::Skipped) return outcome;
        if (outcome) {
            if (n > 1) {
                if (notes.succeededAfterRetry) notes.succeededAfterRetry(n);
                logger.info(logline::kSyncSucceededAfterRetry, "attempt", n);
            }
            return outcome;
        }
        logger.warn(logline::kSyncAttemptFailed, "attempt", n, "total_attempts", total, "error", outcome.error());
        last = std::move(outcome.error());
        if (ctx.cancelled()) return fail(std::move(*last));
    }
    if (notes.gaveUp) notes.gaveUp(total, *last);
    logger.error(logline::kSyncAttemptsExhausted, "total_attempts", total, "error", *last);
    return fail(std::move(*last));
}

}  // namespace tavrin::custom
