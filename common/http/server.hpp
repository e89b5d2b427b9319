#pragma once

// The HTTP/1.1 listener both services use. Each I/O thread runs its own event
// loop; a connection lives on one of them from accept to close, and so does
// the upstream exchange of each of its requests (see router.hpp), so no
// thread waits for a peer. Routes marked Blocking run on a bounded worker
// pool.
//
// Limits: a request header block over `headerLimit` bytes is answered 431 and a
// body over `bodyLimit` bytes 413, each with its reason phrase as a plain-text
// body; a head that cannot be parsed, or whose framing is ambiguous (a
// Transfer-Encoding that does not end in "chunked", Content-Length beside
// Transfer-Encoding, two Content-Length fields) is answered 400. The
// middleware judges the head before any body is read or acknowledged. A client
// that does not finish a head or a body in time, or leaves a kept-alive
// connection idle too long, is disconnected; beyond the connection cap a new
// connection is closed as soon as it is accepted (see listener_limits.hpp).
// A client that goes away while its request waits on an upstream cancels that
// upstream call. An exception thrown while answering becomes a 500.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "common/context.hpp"
#include "common/error.hpp"
#include "common/http/async_client.hpp"
#include "common/http/listener_limits.hpp"
#include "common/http/router.hpp"
#include "common/log/logger.hpp"

namespace tavrin::http {

// Told of every answer and of every upstream exchange, on the I/O thread
// that served it; it must be quick and must not block or throw.
class ServerObserver {
public:
    virtual ~ServerObserver() = default;
    // An answer about to be written. `request` holds at least the head; it is
    // empty when the head itself could not be read (a 400, 431).
    virtual void answered(const Request& request, unsigned status) noexcept = 0;
    // An upstream exchange ended after `took`: with an answer, or failed.
    virtual void upstreamEnded(const Request& request, std::chrono::steady_clock::duration took,
                               const ClientError* failure) noexcept = 0;
};

struct ServerOptions {
    std::size_t ioThreads = 0;  // 0: one per core
    std::size_t maxWorkers = 256;
    std::size_t headerLimit = 4096;
    std::uint64_t bodyLimit = 4 * 1024 * 1024;
    ListenerLimits limits{};
    // The client each I/O thread sends forwarded requests with: the server
    // makes one per I/O thread when it is made, and they live as long as it.
    // A request that is not safe to repeat (an order's POST) is never sent
    // twice: its bytes may have reached the upstream before the connection broke.
    AsyncClientOptions upstream{
        .request = ClientOptions{.timeout = std::chrono::seconds(10), .resendAfterBrokenConnection = false}};
    // Outlives the server when set.
    ServerObserver* observer = nullptr;
};

class HTTPServer {
public:
    HTTPServer(Router router, log::Logger logger, ServerOptions options = {});
    ~HTTPServer();

    HTTPServer(const HTTPServer&) = delete;
    HTTPServer& operator=(const HTTPServer&) = delete;

    // Binds `address` (an IPv4 or IPv6 literal; empty: all interfaces) at
    // `port` (decimal text; "0" picks a free port). The error reads like
    // "listen tcp :8080: bind: Address already in use".
    Result<void> listen(std::string_view port, std::string_view address = {});
    unsigned short port() const;

    // Serves until stop() is called; returns at once when not listening.
    void run();
    void stop();
    // Stops accepting and closes idle connections at once, waits until the
    // requests under way are answered or `until` is cancelled, then stops as
    // stop() does.
    void shutdown(const Context& until);

    // Posts a no-op to every I/O loop; `answered` is called (on an I/O
    // thread) once every loop has run it. A loop that is stuck or stopped
    // never runs it, and `answered` is then never called.
    void probe(std::function<void()> answered);

    // Connections open at this moment.
    std::size_t openConnections() const;

    struct Impl;  // opaque; public so the connection code can name it

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace tavrin::http
