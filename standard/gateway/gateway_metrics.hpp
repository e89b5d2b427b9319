#pragma once

// What the gateway counts: HIS API answers by route, method and status, the
// PostgREST exchanges' latency, time-outs and failures, and the connections
// open. Made once in main and handed to the gateway's server as its observer.
//
// Label values are bounded: the route is the route a path matches ("/order",
// "/report", "/health", "/ready", "/metrics"), "other" for any other path;
// the method is GET, POST or HEAD, "other" for the rest; the status is the
// number answered. Counting an answer takes no lock: the series of the usual
// statuses are found through a fixed table.

#include <array>
#include <atomic>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string_view>

#include "common/http/server.hpp"
#include "common/metrics/registry.hpp"

namespace tavrin::gateway {

class GatewayMetrics final : public http::ServerObserver {
public:
    explicit GatewayMetrics(metrics::Registry& registry);

    void answered(const http::Request& request, unsigned status) noexcept override;
    void upstreamEnded(const http::Request& request, std::chrono::steady_clock::duration took,
                       const http::ClientError* failure) noexcept override;

    // The source of the open-connections gauge while a server runs; empty
    // when none does.
    void watchConnections(std::function<std::size_t()> open);

    static constexpr std::array<std::string_view, 6> kRoutes{"/order", "/report",  "/health",
                                                             "/ready", "/metrics", "other"};
    static constexpr std::array<std::string_view, 4> kMethods{"GET", "POST", "HEAD", "other"};
    // Statuses with a place in the fixed table; any other is looked up by name.
    static constexpr std::array<unsigned, 15> kStatuses{200, 201, 204, 400, 401, 404, 405, 409,
                                                        413, 422, 431, 500, 502, 503, 504};

    static std::size_t routeIndex(std::string_view path) noexcept;
    static std::size_t methodIndex(std::string_view method) noexcept;

private:
    metrics::Counter& requestsFor(std::size_t route, std::size_t method, unsigned status);

    metrics::Family<metrics::Counter>& requests_;
    metrics::Family<metrics::Histogram>& upstreamSeconds_;
    metrics::Counter& upstreamTimeouts_;
    metrics::Counter& upstreamFailures_;
    // One slot per route, method and usual status, filled on first use.
    std::array<std::atomic<metrics::Counter*>, kRoutes.size() * kMethods.size() * kStatuses.size()> slots_{};
    std::array<metrics::Histogram*, kRoutes.size()> upstreamByRoute_{};
    std::mutex connectionsMu_;
    std::function<std::size_t()> openConnections_;
};

}  // namespace tavrin::gateway
