/*
 * Receives datagrams on a unix socket bound inside a temporary folder. The constructor creates the
 * socket file at path(), and receive() polls and then reads one datagram. waitFor() and drain()
 * are loops over receive(), so a message they pass over is gone for later calls.
 */
#include "tests/support/notify_socket.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace tavrin::testing {

NotifySocket::NotifySocket() {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::runtime_error("notify socket: socket failed");
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string where = path();
    // sun_path must also hold the terminating zero that the memcpy copies, so a path of exactly
    // its size is refused too.
    if (where.size() >= sizeof addr.sun_path) throw std::runtime_error("notify socket: path too long");
    std::memcpy(addr.sun_path, where.c_str(), where.size() + 1);
    if (::bind(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        throw std::runtime_error("notify socket: bind failed");
    }
}

NotifySocket::~NotifySocket() {
    if (fd_ >= 0) ::close(fd_);
}

std::string NotifySocket::path() const { return (dir_.path() / "notify").string(); }

std::optional<std::string> NotifySocket::receive(std::chrono::milliseconds timeout) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
    char buffer[4096];
    const ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
    if (got < 0) return std::nullopt;
    // One call takes one datagram: an empty one gives an empty string, not nullopt, and bytes
    // beyond 4096 are lost.
    return std::string(buffer, static_cast<std::size_t>(got));
}

bool NotifySocket::waitFor(const std::string& message, std::chrono::milliseconds timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (true) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        // The deadline covers the whole loop, so other messages arriving meanwhile do not extend
        // the wait.
        if (left.count() <= 0) return false;
        const auto got = receive(left);
        if (!got) return false;
        if (*got == message) return true;
    }
}

void NotifySocket::drain() {
    while (receive(std::chrono::milliseconds(0))) {}
}

}  // namespace tavrin::testing
