#pragma once

// A stand-in for the service manager's notification socket: a unix datagram
// socket in a folder of its own, whose path goes into NOTIFY_SOCKET.

#include <chrono>
#include <optional>
#include <string>

#include "tests/support/temp_dir.hpp"

namespace tavrin::testing {

class NotifySocket {
public:
    NotifySocket();
    ~NotifySocket();
    NotifySocket(const NotifySocket&) = delete;
    NotifySocket& operator=(const NotifySocket&) = delete;

    std::string path() const;

    // The next message, or nullopt when none came within `timeout`.
    std::optional<std::string> receive(std::chrono::milliseconds timeout);
    // Reads messages until one equals `message`; false when none did in time.
    bool waitFor(const std::string& message, std::chrono::milliseconds timeout);
    // Drops the messages waiting now.
    void drain();

private:
    TempDir dir_;
    int fd_ = -1;
};

}  // namespace tavrin::testing
