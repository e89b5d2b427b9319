#pragma once

// A TCP proxy in front of a server (PostgreSQL, an HTTP peer), for tests that
// lose a connection at a chosen moment. It passes bytes both ways until told
// otherwise:
//   - cutAfter(pattern): the next client bytes that contain `pattern` are
//     passed on; once the server has had time to act on them, the connection
//     is closed both ways and the server's answer is never passed back (a
//     commit whose answer is lost);
//   - refuseConnections(true): new connections are closed at once and open
//     ones are cut (the peer seems to go away);
//   - silence(true): nothing is passed either way, and new connections are
//     accepted and held without an answer (the peer seems to hang: a stopped
//     server, a network that drops everything).

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tavrin::testing {

class FaultProxy {
public:
    explicit FaultProxy(unsigned short targetPort);
    ~FaultProxy();
    FaultProxy(const FaultProxy&) = delete;
    FaultProxy& operator=(const FaultProxy&) = delete;

    unsigned short port() const { return port_; }

    void cutAfter(std::string pattern, std::chrono::milliseconds settle = std::chrono::milliseconds(300));
    void refuseConnections(bool refuse);
    void silence(bool silent);
    // How many connections were cut after a pattern.
    int cuts() const { return cuts_.load(); }

private:
    void accept(std::stop_token stop);
    void relay(std::stop_token stop, int client);
    // Whether `chunk` fires the armed cut (which is then disarmed).
    bool fires(const char* chunk, std::size_t size);

    const unsigned short target_;
    int listener_ = -1;
    unsigned short port_ = 0;
    std::atomic<bool> refusing_{false};
    std::atomic<bool> silent_{false};
    std::atomic<int> cuts_{0};

    std::mutex mu_;
    std::string pattern_;  // empty: nothing armed
    std::chrono::milliseconds settle_{0};
    std::vector<std::jthread> relays_;
    std::jthread acceptor_;
};

}  // namespace tavrin::testing
