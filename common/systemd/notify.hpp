#pragma once

// Messages to the service manager that started the process (sd_notify): that
// the service is ready, that its stop has begun, and the watchdog's
// keep-alives. Outside a service manager (no NOTIFY_SOCKET in the
// environment: every run by hand, every test that does not set one) each call
// does nothing.

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>

namespace tavrin::systemd {

// Sends `state` (e.g. "READY=1") to $NOTIFY_SOCKET; false when there is no
// socket to send to or the send failed.
bool notify(std::string_view state);

// The keep-alive interval the service manager asked for (WATCHDOG_USEC, when
// WATCHDOG_PID is unset or names this process), or nullopt without one.
std::optional<std::chrono::microseconds> watchdogTimeout();

// Counts down the parts a service waits for before it calls itself ready and
// sends "READY=1" once, when the last of them has reported. A part may report
// from any thread; reports beyond the count are ignored.
class Readiness {
public:
    using Send = std::function<void()>;
    explicit Readiness(
        int parts, Send send = [] { notify("READY=1"); })
        : left_(parts), send_(std::move(send)) {}

    void partReady();
    bool ready() const;

private:
    mutable std::mutex mu_;
    int left_;
    Send send_;
};

}  // namespace tavrin::systemd
