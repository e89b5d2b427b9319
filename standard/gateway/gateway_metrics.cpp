/*
 * Feeds the gateway's counters, latency histogram and connection gauge from the server's observer
 * calls. An answer is reduced to a route, method and status, whose counter comes from a table of
 * cached pointers or, for an unusual status, from the metric family. Upstream exchanges are timed
 * and their failures split into time-outs and the rest. The object keeps references into the
 * registry, which must therefore outlive it.
 */
#include "standard/gateway/gateway_metrics.hpp"

#include <algorithm>
#include <string>

#include "common/error.hpp"
#include "common/http/router.hpp"
#include "common/text/unicode.hpp"

namespace tavrin::gateway {

GatewayMetrics::GatewayMetrics(metrics::Registry& registry)
    : requests_(registry.counter("tavrinmiddle_http_requests_total",
                                 "HIS API requests answered, by matched route, method and status.",
                                 {"route", "method", "status"})),
      upstreamSeconds_(registry.histogram("tavrinmiddle_upstream_request_duration_seconds",
                                          "Time from sending a request to PostgREST to its answer or failure.",
                                          metrics::latencyBuckets(), {"route"})),
      upstreamTimeouts_(
          registry.counter("tavrinmiddle_upstream_timeouts_total", "PostgREST requests that ran out of time.").get()),
      upstreamFailures_(registry
                            .counter("tavrinmiddle_upstream_failures_total",
                                     "PostgREST requests that failed without a usable answer, time-outs "
                                     "excepted (refused, reset, unreadable).")
                            .get()) {
    // The callback holds `this`, so the object must live for as long as the registry may call it.
    // The source runs under connectionsMu_, so one that called watchConnections would deadlock.
    registry.callback("tavrinmiddle_http_connections_open", "HIS API connections open.", metrics::Type::Gauge,
                      [this]() -> std::optional<double> {
                          std::lock_guard lock(connectionsMu_);
                          if (!openConnections_) return 0.0;
                          return static_cast<double>(openConnections_());
                      });
    // Only "/order" and "/report" call PostgREST.
    for (std::size_t route = 0; route < 2; ++route) {
        upstreamByRoute_[route] = &upstreamSeconds_.with({std::string(kRoutes[route])});
    }
    // The series every operator looks for exist from the start.
    requestsFor(0, 1, 201);
    // The numbers index kRoutes and kMethods: here GET on "/order", next GET on "/report".
    // Reordering either array changes which series start out.
    requestsFor(0, 0, 200);
    requestsFor(1, 0, 200);
}

std::size_t GatewayMetrics::routeIndex(std::string_view path) noexcept {
    // One trailing slash is dropped, so "/Order/" counts as "/order" but "/order//" as "other";
    // the size test keeps "/" from becoming empty.
    if (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    for (std::size_t i = 0; i + 1 < kRoutes.size(); ++i) {
        if (text::equalsIgnoreCaseASCII(path, kRoutes[i])) return i;
    }
    return kRoutes.size() - 1;
}

std::size_t GatewayMetrics::methodIndex(std::string_view method) noexcept {
    // Unlike paths, methods compare by exact case: "get" falls through to "other".
    for (std::size_t i = 0; i + 1 < kMethods.size(); ++i) {
        if (method == kMethods[i]) return i;
    }
    return kMethods.size() - 1;
}

metrics::Counter& GatewayMetrics::requestsFor(std::size_t route, std::size_t method, unsigned status) {
    const auto known = std::find(kStatuses.begin(), kStatuses.end(), status);
    auto lookUp = [&] {
        return &requests_.with({std::string(kRoutes[route]), std::string(kMethods[method]), std::to_string(status)});
    };
    if (known == kStatuses.end()) return *lookUp();
    // GET on "/report" with 404 lands in slot (1 * 4 + 0) * 15 + 5 = 65 of 360.
    auto& slot = slots_[(route * kMethods.size() + method) * kStatuses.size() +
                        static_cast<std::size_t>(known - kStatuses.begin())];
    // Pairs with the release store below, so a thread that sees the pointer also sees the counter
    // behind it fully built.
    metrics::Counter* counter = slot.load(std::memory_order_acquire);
    if (!counter) {
        // Two threads may both look it up: the family gives both the same child.
        counter = lookUp();
        slot.store(counter, std::memory_order_release);
    }
    return *counter;
}

void GatewayMetrics::answered(const http::Request& request, unsigned status) noexcept {
    try {
        requestsFor(routeIndex(request.path), methodIndex(request.method), status).inc();
    } catch (...) {
        // Out of memory for a new series: the answer goes out uncounted.
    }
}

void GatewayMetrics::upstreamEnded(const http::Request& request, std::chrono::steady_clock::duration took,
                                   const http::ClientError* failure) noexcept {
    // Null for routes past the first two, which the constructor leaves unset. Failed exchanges are
    // timed as well.
    if (metrics::Histogram* latency = upstreamByRoute_[routeIndex(request.path)]) {
        latency->observe(std::chrono::duration<double>(took).count());
    }
    if (!failure) return;
    if (is(failure->error, kTimeoutTag)) {
        upstreamTimeouts_.inc();
    } else {
        upstreamFailures_.inc();
    }
}

void GatewayMetrics::watchConnections(std::function<std::size_t()> open) {
    // Taking the lock waits for a reading in progress, so the old source is not called once this
    // returns.
    std::lock_guard lock(connectionsMu_);
    openConnections_ = std::move(open);
}

}  // namespace tavrin::gateway
