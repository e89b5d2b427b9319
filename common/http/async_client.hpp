#pragma once

// Outgoing HTTP/1.1 on an I/O thread, on that thread's io_context, so a
// request waiting on its upstream holds no thread. One client per I/O thread,
// used only from it. The requests, options and outcomes are the blocking
// client's (client.hpp): the same headers go out, redirects follow the same
// rules, and errors name the request the same way with reasons in libcurl's
// words ("Failed to connect to h port 80 after 0 ms: Connection refused",
// "Operation timed out after 10000 milliseconds with 0 bytes received", tagged
// kTimeoutTag). https is checked against the system's trust store and the host
// name. No proxy is used.
//
// Each request is written whole at once; the answer is read into a buffer the
// connection keeps. Connections are kept alive and reused per origin; the pool
// holds at most `maxIdleConnections` idle ones, and one the upstream closes
// while idle is dropped. A request whose reused connection breaks before any
// answer arrived is sent again on a new connection when it is safe to repeat
// (GET, HEAD, or ClientOptions::resendAfterBrokenConnection); another fails.
// The time limits are watched by one timer per client.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>

#include "common/http/client.hpp"

namespace boost::asio {
class io_context;
}

namespace tavrin::http {

struct AsyncClientOptions {
    ClientOptions request{};
    long maxIdleConnections = 64;
    // Open connections per upstream host at most; further requests wait their
    // turn (within their own time limit).
    long maxConnectionsPerHost = 256;
};

class AsyncHTTPClient {
public:
    using Outcome = std::expected<ClientResponse, ClientError>;
    using Callback = std::move_only_function<void(Outcome)>;
    using CallID = std::uint64_t;

    AsyncHTTPClient(boost::asio::io_context& ioc, AsyncClientOptions options = {});
    // Abandons the requests under way without calling their callbacks.
    ~AsyncHTTPClient();
    AsyncHTTPClient(const AsyncHTTPClient&) = delete;
    AsyncHTTPClient& operator=(const AsyncHTTPClient&) = delete;

    // Starts the request; `done` runs later on the I/O thread, exactly once,
    // unless cancel() came first. Never calls `done` before returning.
    CallID send(ClientRequest request, Callback done);

    // Gives up a request under way: its connection is closed, not reused, and
    // its callback never runs. Unknown or finished calls are ignored.
    void cancel(CallID id);

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace tavrin::http
