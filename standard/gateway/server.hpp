#pragma once

// The HIS API: authentication in front of every path, the "/order" and
// "/report" routes towards PostgREST, and the health routes.

#include <string>

#include "common/error.hpp"
#include "common/http/router.hpp"
#include "common/log/logger.hpp"
#include "common/metrics/registry.hpp"
#include "common/service_runner.hpp"
#include "common/systemd/watchdog.hpp"
#include "standard/config.hpp"
#include "standard/gateway/gateway_metrics.hpp"

namespace tavrin::gateway {

// The two PostgREST resources every handler starts from; each already carries
// the "apikey" query parameter, so handlers add filters with "&".
struct Resources {
    std::string orderResource;
    std::string reportResource;
};

Resources deriveResources(const APIGatewayConfig& cfg);

// The gateway's route table (logs "ℹ️ Resource URLs configured"). Given a
// registry, "/metrics" is served too, without credentials (the health routes'
// place when the API port is also the health port).
http::Router gatewayRouter(const log::Logger& logger, const APIGatewayConfig& cfg,
                           const metrics::Registry* exposed = nullptr);

// Builds the gateway, logs "ℹ️ starting API Gateway", then serves on
// cfg.port until the stop; fails when it cannot listen. At the stop it takes
// no new connection, closes the idle ones, lets the requests under way finish
// (until the work of the stop is cut) and returns without error. `metrics`
// counts what it serves; `exposed`, when given, is served at "/metrics".
// `watch` hears of the bind and probes the listener's I/O loops.
Result<void> startAPIGateway(const log::Logger& logger, APIGatewayConfig cfg, const StopContexts& stop,
                             GatewayMetrics* metrics = nullptr, const metrics::Registry* exposed = nullptr,
                             const systemd::ListenerWatch& watch = {});

}  // namespace tavrin::gateway
