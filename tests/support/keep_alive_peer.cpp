/*
 * Runs a small HTTP server on loopback whose treatment of requests can be switched while it runs.
 * One thread accepts connections and starts a further thread for each, which reads requests,
 * counts them and acts on the behaviour set at that moment. The counters and the behaviour are
 * atomics shared with the test; the list of threads is guarded by a mutex. Each loop polls for at
 * most 50 ms at a time, so that a stop request is noticed.
 */
#include "tests/support/keep_alive_peer.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

#include "common/text/unicode.hpp"
#include "tests/support/http_client.hpp"

namespace tavrin::testing {

namespace {

// Reads one request whole from `buffered` and the socket; false when the
// connection ends first or `stop` is asked.
bool readRequest(int fd, std::string& buffered, std::stop_token stop) {
    char chunk[4096];
    while (!stop.stop_requested()) {
        const auto headEnd = buffered.find("\r\n\r\n");
        if (headEnd != std::string::npos) {
            // Header names ignore case, so the search runs on a lower-cased copy.
            const std::string head = text::toLowerASCII(buffered.substr(0, headEnd + 4));
            std::size_t wanted = 0;
            if (const auto at = head.find("\r\ncontent-length:"); at != std::string::npos) {
                // The 17 skips the line break (2) and "content-length:" (15); strtoul passes over
                // the blank and stops at the line's end.
                wanted = std::strtoul(head.c_str() + at + 17, nullptr, 10);
            }
            // With the blank line at 40 and a length of 10, the request is whole at 54 bytes.
            // Anything beyond stays for the next call.
            if (buffered.size() >= headEnd + 4 + wanted) {
                buffered.erase(0, headEnd + 4 + wanted);
                return true;
            }
        }
        pollfd waiting{fd, POLLIN, 0};
        if (::poll(&waiting, 1, 50) <= 0) continue;
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) return false;
        buffered.append(chunk, static_cast<std::size_t>(n));
    }
    return false;
}

}  // namespace

KeepAlivePeer::KeepAlivePeer() {
    listener_ = listenOnLoopback(port_);
    acceptor_ = std::jthread([this](std::stop_token stop) { accept(stop); });
}

KeepAlivePeer::~KeepAlivePeer() {
    // The acceptor ends first, so that no thread is added to the list while it is being emptied.
    acceptor_.request_stop();
    acceptor_.join();
    {
        std::lock_guard lock(mu_);
        // All are asked to stop before the first join, so they wind down together. Joining under
        // the lock cannot deadlock, because serve() does not take it.
        for (auto& t : served_) t.request_stop();
        served_.clear();  // joins
    }
    ::close(listener_);
}

std::string KeepAlivePeer::baseURL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

void KeepAlivePeer::accept(std::stop_token stop) {
    while (!stop.stop_requested()) {
        pollfd waiting{listener_, POLLIN, 0};
        if (::poll(&waiting, 1, 50) <= 0) continue;
        const int fd = ::accept(listener_, nullptr, nullptr);
        if (fd < 0) continue;
        ++connections_;
        std::lock_guard lock(mu_);
        served_.emplace_back([this, fd](std::stop_token s) { serve(fd, s); });
    }
}

void KeepAlivePeer::serve(int fd, std::stop_token stop) {
    std::string buffered;
    while (readRequest(fd, buffered, stop)) {
        ++requests_;
        // Read only after the request is whole, so a change also reaches connections already open.
        const Behaviour behaviour = behaviour_.load();
        if (behaviour == Behaviour::CloseWithoutAnswer) break;
        if (behaviour == Behaviour::Hold) {
            // Waits until the client gives up on the connection.
            while (!stop.stop_requested()) {
                pollfd waiting{fd, POLLIN, 0};
                if (::poll(&waiting, 1, 50) <= 0) continue;
                char byte = 0;
                // Further bytes from the client are discarded; only a close or an error counts as
                // abandoned.
                if (::recv(fd, &byte, 1, 0) <= 0) {
                    ++abandoned_;
                    break;
                }
            }
            break;
        }
        const std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n\r\nok";
        (void)::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
        if (behaviour == Behaviour::AnswerThenClose) break;
    }
    ::close(fd);
    ++closed_;
}

}  // namespace tavrin::testing
