#include "common/systemd/notify.hpp"

#include <systemd/sd-daemon.h>

#include <cstdint>
#include <string>

namespace tavrin::systemd {

bool notify(std::string_view state) {
    // sd_notify answers 0 without a socket, a negative errno when the send failed.
    return sd_notify(0, std::string(state).c_str()) > 0;
}

std::optional<std::chrono::microseconds> watchdogTimeout() {
    std::uint64_t usec = 0;
    if (sd_watchdog_enabled(0, &usec) <= 0 || usec == 0) return std::nullopt;
    return std::chrono::microseconds(usec);
}

void Readiness::partReady() {
    Send send;
    {
        std::lock_guard lock(mu_);
        if (left_ <= 0) return;
        if (--left_ > 0) return;
        send = send_;
    }
    if (send) send();
}

bool Readiness::ready() const {
    std::lock_guard lock(mu_);
    return left_ <= 0;
}

}  // namespace tavrin::systemd
