/*
 * Accepts connections on a loopback port and gives each one it keeps a relay thread, which opens
 * its own connection to the target and copies bytes both ways. The faults are switches that the
 * test sets from outside: the relays poll the two atomic flags, while the armed pattern and its
 * settle time are read under the mutex. The threads wait in short slices, so they notice a switch
 * or a stop request soon.
 */
#include "tests/support/fault_proxy.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <string_view>
#include <thread>

#include "tests/support/http_client.hpp"

namespace tavrin::testing {

namespace {

// Loops because send may take only part of the data. MSG_NOSIGNAL makes a closed peer an error
// return instead of a SIGPIPE that would end the test process.
bool sendAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

FaultProxy::FaultProxy(unsigned short targetPort) : target_(targetPort) {
    listener_ = listenOnLoopback(port_);
    acceptor_ = std::jthread([this](std::stop_token stop) { accept(stop); });
}

// The acceptor is joined first, so no relay can be added afterwards. The relays are then moved out
// of the locked section, because a relay may need mu_ in fires() before it can end; joining them
// under the lock could deadlock. Stopping them all before joining lets them wind down together.
FaultProxy::~FaultProxy() {
    acceptor_.request_stop();
    acceptor_.join();
    std::vector<std::jthread> relays;
    {
        std::lock_guard lock(mu_);
        relays.swap(relays_);
    }
    for (auto& r : relays) r.request_stop();
    relays.clear();  // joins
    ::close(listener_);
}

void FaultProxy::cutAfter(std::string pattern, std::chrono::milliseconds settle) {
    std::lock_guard lock(mu_);
    pattern_ = std::move(pattern);
    settle_ = settle;
}

void FaultProxy::refuseConnections(bool refuse) { refusing_ = refuse; }

void FaultProxy::silence(bool silent) { silent_ = silent; }

// The pattern has to lie within one received chunk. Testing and clearing happen under one lock, so
// a single relay fires for each cutAfter call even when several see the pattern.
bool FaultProxy::fires(const char* chunk, std::size_t size) {
    std::lock_guard lock(mu_);
    if (pattern_.empty() || std::string_view(chunk, size).find(pattern_) == std::string_view::npos) return false;
    pattern_.clear();
    return true;
}

void FaultProxy::accept(std::stop_token stop) {
    while (!stop.stop_requested()) {
        pollfd p{listener_, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        const int client = ::accept(listener_, nullptr, nullptr);
        if (client < 0) continue;
        if (refusing_) {
            ::close(client);
            continue;
        }
        std::lock_guard lock(mu_);
        relays_.emplace_back([this, client](std::stop_token relayStop) { relay(relayStop, client); });
    }
}

void FaultProxy::relay(std::stop_token stop, int client) {
    // A connection made while the proxy is silent is held unanswered.
    while (silent_ && !stop.stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const int server = connectToLoopback(target_);
    if (server < 0) {
        ::close(client);
        return;
    }
    char buffer[65536];
    while (!stop.stop_requested() && !refusing_) {
        // Nothing is read while silent, so bytes already sent wait in the socket buffers and are
        // passed on when the silence ends.
        if (silent_) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            continue;
        }
        pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
        if (::poll(fds, 2, 100) <= 0) continue;
        // Any event counts, not just POLLIN: after a hangup or an error, recv returns 0 or less
        // and the relay ends.
        if (fds[0].revents != 0) {
            const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            const bool cut = fires(buffer, static_cast<std::size_t>(n));
            if (!sendAll(server, buffer, static_cast<std::size_t>(n))) break;
            if (cut) {
                std::chrono::milliseconds settle;
                {
                    std::lock_guard lock(mu_);
                    settle = settle_;
                }
                // The server gets the settle time to act on the bytes just sent; its answer is not
                // read, and the connection closes right after the count goes up.
                std::this_thread::sleep_for(settle);
                ++cuts_;
                break;
            }
        }
        if (fds[1].revents != 0) {
            const ssize_t n = ::recv(server, buffer, sizeof buffer, 0);
            if (n <= 0 || !sendAll(client, buffer, static_cast<std::size_t>(n))) break;
        }
    }
    ::close(client);
    ::close(server);
}

}  // namespace tavrin::testing
