#pragma once

// The settings of tavrinmiddle, read once from the environment at start-up
// and handed out by value.

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/http/listener_limits.hpp"
#include "common/http/proxy_rules.hpp"

namespace tavrin {

// What the HIS API gateway needs.
struct APIGatewayConfig {
    std::string postgrestURL;
    std::string postgrestAnonKey;
    std::string authXID;
    std::string authXKey;
    std::string port;
    std::vector<std::string> blacklistedModalities;
    http::ListenerLimits limits;  // HTTP_HEAD_TIMEOUT, HTTP_BODY_TIMEOUT, ...
};

// What the order dispatcher (notifier and fallback poller) needs.
struct BackgroundConfig {
    std::string databaseURL;  // a whole PostgreSQL connection string (DB_HOST)
    std::string databaseSchema;
    std::string fhirURL;
    std::string pacsURL;
    std::string timeZone;  // raw TIME_ZONE text, read per order by parseTimeZone
    // The listening connection's own connection string (DB_LISTEN_HOST), for
    // when DB_HOST leads through a pooler that does not pass notifications
    // on; empty or equal to databaseURL: the listener takes a connection of
    // the notifier's pool.
    std::string listenURL;
};

// The separate health listener.
struct HealthConfig {
    std::string port;
    http::ListenerLimits limits;  // the same as the API's
};

// How long a stop waits for the work in hand (open requests, claimed rows)
// before it cuts it and gives the rows back (DRAIN_TIMEOUT).
inline constexpr std::chrono::seconds kDefaultDrainTimeout{10};

struct AppConfig {
    APIGatewayConfig api;
    BackgroundConfig background;
    HealthConfig health;
    std::chrono::nanoseconds drainTimeout{kDefaultDrainTimeout};
};

// Reads every setting from the process environment. When required settings
// are unset or blank, fails with "missing environment variables: " and all of
// their names, in the order they are read, joined by ", ". A DB_SCHEMA that is
// not a plain name fails at once ("invalid DB_SCHEMA: invalid character '-'"),
// and so does an unreadable DRAIN_TIMEOUT ("invalid duration for
// DRAIN_TIMEOUT: …"). A proxy setting that applies to POSTGREST_URL fails it
// too (refuseProxyForPostgREST).
Result<AppConfig> loadConfig();

// The gateway connects to PostgREST directly: a proxy variable of `env` that
// would apply to `postgrestURL` (http::proxyVariableFor) is refused with
// "PostgREST at <url> would be reached through the proxy in <variable>; ...".
Result<void> refuseProxyForPostgREST(std::string_view postgrestURL, const http::EnvLookup& env);

}  // namespace tavrin
