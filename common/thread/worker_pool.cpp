/*
 * Worker threads take tasks from one queue in order, sleeping on a condition variable while it is
 * empty. The queue and the idle count are guarded by one mutex.
 */
#include "common/thread/worker_pool.hpp"

#include <utility>

namespace tavrin {

WorkerPool::WorkerPool(std::size_t maxThreads) : maxThreads_(maxThreads == 0 ? 1 : maxThreads) {}

WorkerPool::~WorkerPool() {
    {
        std::lock_guard lock(mu_);
        queue_.clear();
        for (auto& t : threads_) t.request_stop();
    }
    ready_.notify_all();
    // Done without the lock, which a worker needs to retake before it can leave.
    threads_.clear();  // joins
}

void WorkerPool::submit(std::move_only_function<void()> task) {
    {
        std::lock_guard lock(mu_);
        queue_.push_back(std::move(task));
        // A notified thread counts as idle until it wakes, so one idle thread with two queued
        // tasks calls for another.
        if (idle_ < queue_.size() && threads_.size() < maxThreads_) {
            threads_.emplace_back([this](std::stop_token stop) { work(stop); });
        }
    }
    ready_.notify_one();
}

void WorkerPool::work(std::stop_token stop) {
    std::unique_lock lock(mu_);
    while (true) {
        ++idle_;
        const bool woke = ready_.wait(lock, stop, [this] { return !queue_.empty(); });
        --idle_;
        if (!woke) return;
        auto task = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        task();
        lock.lock();
    }
}

}  // namespace tavrin
