#pragma once

// A bounded pool of threads for work that may block (a handler waiting on an
// upstream). Threads are started on demand up to `maxThreads` and then kept;
// when all are busy, tasks wait in order.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace tavrin {

class WorkerPool {
public:
    explicit WorkerPool(std::size_t maxThreads);
    // Drops tasks that have not started and waits for running ones.
    ~WorkerPool();

    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    void submit(std::move_only_function<void()> task);

private:
    void work(std::stop_token stop);

    const std::size_t maxThreads_;
    std::mutex mu_;
    std::condition_variable_any ready_;
    std::deque<std::move_only_function<void()>> queue_;
    std::size_t idle_ = 0;
    std::vector<std::jthread> threads_;
};

}  // namespace tavrin
