/*
 * Serves fixed liveness answers, and metrics when a registry is given, from a listener that blocks
 * its caller. startHealthServer() binds first, then registers the heartbeat probe, reports the
 * bind and runs until the server stops; the heartbeat is retired on both ways out.
 */
#include "common/health_server.hpp"

#include "common/http/server.hpp"
#include "common/log_lines.hpp"

namespace tavrin {

http::Response healthyResponse() { return http::Response::json(200, R"({"status":"healthy"})"); }
http::Response readyResponse() { return http::Response::json(200, R"({"status":"ready"})"); }

http::Response metricsResponse(const metrics::Registry& registry) {
    http::Response response;
    response.status = 200;
    response.contentType = std::string(metrics::kContentType);
    response.body = registry.render();
    return response;
}

http::Router healthRouter(const metrics::Registry* registry) {
    http::Router router;
    if (registry) {
        // The handler keeps the bare pointer, so the registry must outlive the router.
        router.handle("/metrics", {"GET", "HEAD"},
                      [registry](const http::Request&) { return metricsResponse(*registry); });
    }
    router.handle("/health", {"GET", "HEAD"}, [](const http::Request&) { return healthyResponse(); });
    router.handle("/ready", {"GET", "HEAD"}, [](const http::Request&) { return readyResponse(); });
    router.fallback([](const http::Request&) { return http::Response::text(404, "Not Found"); });
    return router;
}

Error startHealthServer(const log::Logger& logger, const std::string& port, const http::ListenerLimits& limits,
                        const metrics::Registry* registry, const systemd::ListenerWatch& watch) {
    http::HTTPServer server(healthRouter(registry), logger,
                            http::ServerOptions{.ioThreads = 1, .maxWorkers = 1, .limits = limits});
    logger.info(logline::kHealthServerStarting, "port", port);
    if (auto listening = server.listen(port); !listening) {
        watch.heartbeat.retire();
        return listening.error();
    }
    // The callback holds server by reference; probing is declared after server and so is destroyed
    // before it.
    const auto probing =
        watch.heartbeat.probeWith([&server, beat = watch.heartbeat] { server.probe([beat] { beat.beat(); }); });
    // Reached only once the port is bound, so a failed listen() never reports a bind; the callback
    // may be empty.
    if (watch.bound) watch.bound();
    server.run();
    watch.heartbeat.retire();
    return Error("health server stopped");
}

}  // namespace tavrin
