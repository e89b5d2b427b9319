#pragma once

// The unauthenticated liveness listener: "/health" and "/ready" for GET and
// HEAD, "Not Found" for everything else. Neither route looks at any state.
// Given a metrics registry, it also serves "/metrics" (GET and HEAD).

#include <string>

#include "common/error.hpp"
#include "common/http/listener_limits.hpp"
#include "common/http/router.hpp"
#include "common/log/logger.hpp"
#include "common/metrics/registry.hpp"
#include "common/systemd/watchdog.hpp"

namespace tavrin {

// {"status":"healthy"} and {"status":"ready"}.
http::Response healthyResponse();
http::Response readyResponse();

// The registry's exposition in the Prometheus text format.
http::Response metricsResponse(const metrics::Registry& registry);

// The routes of the health listener; "/metrics" too when `registry` is given.
http::Router healthRouter(const metrics::Registry* registry = nullptr);

// Logs "ℹ️ starting health server", then serves on `port` until the listener
// fails, and returns that error (for example, the port is taken).
// `limits` bound what one client may hold of it. With a `registry`, the
// listener also serves "/metrics". `watch` hears of the bind, and its
// heartbeat is retired when the listener fails.
Error startHealthServer(const log::Logger& logger, const std::string& port, const http::ListenerLimits& limits = {},
                        const metrics::Registry* registry = nullptr, const systemd::ListenerWatch& watch = {});

}  // namespace tavrin
