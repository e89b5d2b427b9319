#pragma once

// What one client may hold of a listener: how long it may take to send a
// request's head and body, how long a kept-alive connection may sit idle, and
// how many connections may be open at once. Shared by every listener of both
// services and read from the same settings.

#include <chrono>
#include <cstddef>

#include "common/error.hpp"

namespace tavrin::http {

struct ListenerLimits {
    // From the first byte of a request (from the accept, for a connection's
    // first request) until its head is complete: HTTP_HEAD_TIMEOUT.
    std::chrono::nanoseconds headTimeout = std::chrono::seconds(10);
    // Reading a request's body, and sending an answer: HTTP_BODY_TIMEOUT.
    std::chrono::nanoseconds bodyTimeout = std::chrono::seconds(30);
    // A kept-alive connection waiting for its next request: HTTP_IDLE_TIMEOUT.
    std::chrono::nanoseconds idleTimeout = std::chrono::seconds(60);
    // Open connections at most; one more is closed as soon as it is accepted:
    // HTTP_MAX_CONNECTIONS.
    std::size_t maxConnections = 10000;
};

// The limits from HTTP_HEAD_TIMEOUT, HTTP_BODY_TIMEOUT, HTTP_IDLE_TIMEOUT (the
// duration forms of the other duration settings) and HTTP_MAX_CONNECTIONS (a
// positive integer); the defaults above where unset. Fails with the setting's
// name on a value that cannot be read.
Result<ListenerLimits> readListenerLimits();

}  // namespace tavrin::http
