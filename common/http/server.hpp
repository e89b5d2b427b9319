#pragma once

// The HTTP/1.1 listener both services use. Connections are read and written
// asynchronously on a few I/O threads; handlers marked Blocking run on a
// bounded worker pool.
//
// Limits: a request header block over `headerLimit` bytes is answered 431 and a
// body over `bodyLimit` bytes 413, each with its reason phrase as a plain-text
// body, before any route or middleware sees the request. A request that cannot
// be parsed is answered 400. There are no read, write or idle time-outs.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "common/context.hpp"
#include "common/error.hpp"
#include "common/http/router.hpp"
#include "common/log/logger.hpp"

namespace tavrin::http {

struct ServerOptions {
    std::size_t ioThreads = 0;  // 0: one per core
    std::size_t maxWorkers = 256;
    std::size_t headerLimit = 4096;
    std::uint64_t bodyLimit = 4 * 1024 * 1024;
};

class HttpServer {
public:
    HttpServer(Router router, log::Logger logger, ServerOptions options = {});
    ~HttpServer();

    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Binds all interfaces at `port` (decimal text; "0" picks a free port).
    // The error reads like "listen tcp :8080: bind: Address already in use".
    Result<void> listen(std::string_view port);
    unsigned short port() const;

    // Serves until stop() is called; returns at once when not listening.
    void run();
    void stop();
    // Stops accepting and closes idle connections at once, waits until the
    // requests under way are answered or `until` is cancelled, then stops as
    // stop() does.
    void shutdown(const Context& until);

    struct Impl;  // opaque; public so the connection code can name it

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace tavrin::http
