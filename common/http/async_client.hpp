#pragma once

// Outgoing HTTP on an I/O thread: libcurl's multi-socket interface driven by
// that thread's io_context, so a request waiting on its upstream holds no
// thread. One client per I/O thread, used only from it. The requests, options
// and outcomes are the blocking client's (client.hpp), sent with the same
// bytes and failing with the same texts.
//
// Connections are kept alive and reused per host; the pool holds at most
// `maxIdleConnections` idle ones. curl checks an idle connection before it
// reuses one and opens a new connection in place of one the upstream closed; a
// request whose reused connection breaks before any answer arrived is sent
// again on a new connection only when none of its body had gone out.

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
