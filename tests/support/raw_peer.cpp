/*
 * Serves a fixed answer from one background thread, one connection at a time: read the request,
 * store it, count it, send the bytes, close. The test's thread reads the results through the mutex
 * and the atomic counter.
 */
#include "tests/support/raw_peer.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

#include "common/text/unicode.hpp"
#include "tests/support/http_client.hpp"

namespace tavrin::testing {

namespace {

// Reads one request whole (head, then as many body bytes as it announces),
// so that closing afterwards does not reset the connection under the answer.
std::string readRequest(int fd) {
    std::string data;
    char buffer[4096];
    std::size_t headEnd = std::string::npos;
    std::size_t wanted = 0;
    while (true) {
        if (headEnd == std::string::npos) {
            headEnd = data.find("\r\n\r\n");
            if (headEnd != std::string::npos) {
                headEnd += 4;
                const std::string head = text::toLowerASCII(data.substr(0, headEnd));
                const auto at = head.find("\r\ncontent-length:");
                // 17 is the length of the searched text, line break and colon included; strtoul
                // skips the blank after it. Without the header wanted stays 0 and the request ends
                // with its head.
                if (at != std::string::npos) wanted = std::strtoul(head.c_str() + at + 17, nullptr, 10);
            }
        }
        // A head of 100 bytes announcing 20 more is complete at 120.
        if (headEnd != std::string::npos && data.size() >= headEnd + wanted) return data;
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) return data;
        data.append(buffer, static_cast<std::size_t>(n));
    }
}

}  // namespace

RawPeer::RawPeer(std::string answer) : answer_(std::move(answer)) {
    fd_ = listenOnLoopback(port_);
    // Started last, since serve uses fd_ at once.
    thread_ = std::jthread([this](std::stop_token stop) { serve(stop); });
}

RawPeer::~RawPeer() {
    thread_.request_stop();
    // Joined before the close, so serve never polls a closed descriptor.
    thread_.join();
    ::close(fd_);
}

std::string RawPeer::lastRequest() const {
    std::lock_guard lock(mu_);
    return last_;
}

std::string RawPeer::baseURL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

void RawPeer::serve(std::stop_token stop) {
    while (!stop.stop_requested()) {
        pollfd waiting{fd_, POLLIN, 0};
        // The 50 ms limit lets the loop notice a stop request while no client connects.
        if (::poll(&waiting, 1, 50) <= 0) continue;
        const int connection = ::accept(fd_, nullptr, nullptr);
        if (connection < 0) continue;
        std::string request = readRequest(connection);
        {
            std::lock_guard lock(mu_);
            last_ = std::move(request);
        }
        // Raised after last_ is stored, so a test that sees the new count also finds that request,
        // or a later one.
        ++requests_;
        (void)::send(connection, answer_.data(), answer_.size(), MSG_NOSIGNAL);
        ::shutdown(connection, SHUT_RDWR);
        ::close(connection);
    }
}

}  // namespace tavrin::testing
