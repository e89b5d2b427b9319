#pragma once

// A request for the poller's next pass to run now rather than at its next
// tick. The notifier makes one when a notification had to be dropped (its
// queue was full, so the row waits for the poller); the poller makes one for
// itself when a pass found a full batch (more rows are waiting). Either way a
// backlog drains at the pace of the FHIR server, not at 100 rows per tick.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <utility>

#include "common/context.hpp"

namespace tavrin::dispatcher {

class EarlyPass {
public:
    void request() {
        {
            std::lock_guard lock(mu_);
            requested_ = true;
        }
        changed_.notify_all();
    }

    // Waits until `until`, a request or the cancellation of `ctx`. True when
    // a request came (it is taken).
    bool waitUntil(const Context& ctx, std::chrono::steady_clock::time_point until) {
        std::unique_lock lock(mu_);
        changed_.wait_until(lock, ctx.stopToken(), until, [this] { return requested_; });
        return std::exchange(requested_, false);
    }

private:
    std::mutex mu_;
    std::condition_variable_any changed_;
    bool requested_ = false;
};

}  // namespace tavrin::dispatcher
