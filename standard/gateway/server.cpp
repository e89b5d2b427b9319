/*
 * Builds the gateway's routes and runs its server from start to stop. gatewayRouter derives the
 * PostgREST resources and puts them in one shared context that the order and report handlers hold.
 * startAPIGateway listens, serves on a thread of its own while the calling thread waits for the
 * stop, then ends the probe, the server and the thread in that order.
 */
#include "standard/gateway/server.hpp"

#include <chrono>
#include <thread>
#include <utility>

#include "common/health_server.hpp"
#include "common/http/server.hpp"
#include "common/scope_exit.hpp"
#include "standard/gateway/auth.hpp"
#include "standard/gateway/envelopes.hpp"
#include "standard/gateway/orders.hpp"
#include "standard/gateway/queries.hpp"
#include "standard/gateway/secrets.hpp"
#include "standard/log_lines.hpp"

namespace tavrin::gateway {

Resources deriveResources(const APIGatewayConfig& cfg) {
    return Resources{cfg.postgrestURL + "examorder?apikey=" + cfg.postgrestAnonKey,
                     cfg.postgrestURL + "examreport?apikey=" + cfg.postgrestAnonKey};
}

http::Router gatewayRouter(const log::Logger& logger, const APIGatewayConfig& cfg, const metrics::Registry* exposed) {
    http::Router router;
    if (exposed) {
        // The handler keeps only a pointer, so the registry must outlive the router.
        router.handleOpen("/metrics", {"GET", "HEAD"},
                          [exposed](const http::Request&) -> http::Answer { return metricsResponse(*exposed); });
    }
    router.use(authMiddleware(logger, cfg.authXID, cfg.authXKey));

    const Resources resources = deriveResources(cfg);
    logger.info(logline::kGatewayResourcesConfigured, "orderResource",
                maskAPIKey(resources.orderResource, cfg.postgrestAnonKey), "reportResource",
                maskAPIKey(resources.reportResource, cfg.postgrestAnonKey), "postgrestURL",
                maskAPIKey(cfg.postgrestURL, cfg.postgrestAnonKey), "hasAPIKey", !cfg.postgrestAnonKey.empty());

    // Handlers that call PostgREST give back the exchange; the server runs it
    // on its I/O threads.
    auto gateway = std::make_shared<const GatewayContext>(
        GatewayContext{logger, cfg, resources.orderResource, resources.reportResource});
    // Each handler copies the shared pointer, which keeps the context alive for as long as any
    // route or exchange needs it.
    router.handle("/order", {"GET"},
                  [gateway](const http::Request& request) { return handleOrderGet(request, gateway); });
    router.handle("/order", {"POST"},
                  [gateway](const http::Request& request) { return handleOrderPost(request, gateway); });

    // Shared by both "/report" routes, so refused methods are logged as well.
    auto logReport = [logger](const http::Request& request) {
        logger.info(logline::kReportRequestReceived, "method", request.method, "path", request.path);
    };
    router.handle("/report", {"GET"}, [gateway, logReport](const http::Request& request) {
        logReport(request);
        return handleReportGet(request, gateway);
    });
    // The empty method list takes what the GET route above leaves over.
    router.handle("/report", {}, [logReport](const http::Request& request) -> http::Answer {
        logReport(request);
        return errorResponse(405, "Method Not Allowed");
    });

    router.handle("/health", {"GET"}, [](const http::Request&) -> http::Answer { return healthyResponse(); });
    router.handle("/ready", {"GET"}, [](const http::Request&) -> http::Answer { return readyResponse(); });
    // A path without a route gets an empty 204, not a 404.
    router.fallback([](const http::Request&) -> http::Answer { return http::Response::empty(204); });
    return router;
}

Result<void> startAPIGateway(const log::Logger& logger, APIGatewayConfig cfg, const StopContexts& stop,
                             GatewayMetrics* metrics, const metrics::Registry* exposed,
                             const systemd::ListenerWatch& watch) {
    http::HTTPServer server(gatewayRouter(logger, cfg, exposed), logger,
                            http::ServerOptions{.limits = cfg.limits, .observer = metrics});
    // The callback refers to the local server, so it must be cleared on every way out, including a
    // failed listen.
    if (metrics) metrics->watchConnections([&server] { return server.openConnections(); });
    // The gauge stops reading the server before the server goes.
    const ScopeExit unwatch([metrics] {
        if (metrics) metrics->watchConnections({});
    });
    logger.info(logline::kGatewayStarting, "port", cfg.port);
    // Done before the thread starts, so a port that cannot be opened is returned as an error to
    // the caller.
    if (auto listening = server.listen(cfg.port); !listening) return fail(listening.error());
    // run() occupies its thread while serving, which leaves this one free to wait for the stop.
    std::jthread serving([&server] { server.run(); });
    // Ended before the server goes: the probe posts to its loops.
    auto probing =
        watch.heartbeat.probeWith([&server, beat = watch.heartbeat] { server.probe([beat] { beat.beat(); }); });
    // Told only once listening has succeeded.
    if (watch.bound) watch.bound();

    while (!stop.intake.cancelled()) stop.intake.sleepFor(std::chrono::hours(1));
    logger.info(logline::kGatewayStopping);
    probing.reset();
    // The work part of the stop limits how long requests under way may still take.
    server.shutdown(stop.work);
    // Joined explicitly so that the stopped line is logged after serving has really ended.
    serving.join();
    logger.info(logline::kGatewayStopped);
    return {};
}

}  // namespace tavrin::gateway
