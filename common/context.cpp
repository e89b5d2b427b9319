/*
 * Passes cancellation and deadlines down a chain of contexts. Cancellation lives in shared nodes,
 * each forwarding its parent's stop request to its own source, while a deadline is a plain value
 * copied into children and only ever moved earlier.
 */
#include "common/context.hpp"

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace tavrin {

// One level of cancellation: its own source, and links that forward the
// parent's cancellation to it while the node lives.
struct Context::Node {
    std::stop_source source;
    std::shared_ptr<Node> parent;  // keeps the parent's source alive
    std::vector<std::unique_ptr<std::stop_callback<std::function<void()>>>> links;

    // The callback holds a copy of the source, which shares its stop state. A token already
    // stopped runs the callback at once, so a child of a cancelled parent starts out cancelled.
    void follow(std::stop_token token) {
        links.push_back(std::make_unique<std::stop_callback<std::function<void()>>>(
            std::move(token), [own = source]() mutable { own.request_stop(); }));
    }
};

std::pair<Context, std::stop_source> Context::withCancel() const {
    auto node = std::make_shared<Node>();
    if (node_) {
        node->parent = node_;
        node->follow(node_->source.get_token());
    }
    Context child;
    child.node_ = node;
    child.deadline_ = deadline_;
    return {child, node->source};
}

Context Context::withDeadline(Clock::time_point deadline) const {
    Context child = *this;
    // The child shares this context's node, so both are cancelled together.
    if (!child.deadline_ || deadline < *child.deadline_) child.deadline_ = deadline;
    return child;
}

bool Context::cancelled() const { return node_ && node_->source.stop_requested(); }

std::stop_token Context::stopToken() const { return node_ ? node_->source.get_token() : std::stop_token(); }

std::optional<Context::Clock::duration> Context::remaining() const {
    if (!deadline_) return std::nullopt;
    const auto left = *deadline_ - Clock::now();
    return left > Clock::duration::zero() ? left : Clock::duration::zero();
}

Error Context::stopReason() const {
    if (cancelled()) return Error("context canceled", kCancelledTag);
    return Error("context deadline exceeded", kTimeoutTag);
}

bool Context::sleepFor(Clock::duration duration) const {
    auto until = Clock::now() + duration;
    // With 2 s left and a 5 s sleep, the wait ends after 2 s and the result is false.
    const bool cutByDeadline = deadline_ && *deadline_ < until;
    if (cutByDeadline) until = *deadline_;
    if (!node_) {
        std::this_thread::sleep_until(until);
        return !cutByDeadline;
    }
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    // The predicate stays false, so a spurious wake-up resumes waiting; a stop request or `until`
    // ends it.
    cv.wait_until(lock, node_->source.get_token(), until, [] { return false; });
    return !cancelled() && !cutByDeadline;
}

}  // namespace tavrin
