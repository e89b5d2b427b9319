#pragma once

// Waiting for something that happens in another process or thread.

#include <chrono>
#include <functional>
#include <thread>

namespace tavrin::testing {

// Whether `condition` becomes true within `timeout`, checking every 50 ms.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

}  // namespace tavrin::testing
