/*
 * Starts from the built-in limits and overwrites those set in the environment; the first value
 * that cannot be read ends the call with an error.
 */
#include "common/http/listener_limits.hpp"

#include <string>

#include "common/config/env.hpp"

namespace tavrin::http {

Result<ListenerLimits> readListenerLimits() {
    ListenerLimits limits;
    struct Setting {
        const char* key;
        std::chrono::nanoseconds* value;
    };
    // Each entry points into `limits`, so the loop writes the parsed duration straight into its
    // field.
    for (const Setting& s :
         {Setting{"HTTP_HEAD_TIMEOUT", &limits.headTimeout}, Setting{"HTTP_BODY_TIMEOUT", &limits.bodyTimeout},
          Setting{"HTTP_IDLE_TIMEOUT", &limits.idleTimeout}}) {
        auto value = parseDurationEnv(s.key, *s.value);
        if (!value) return fail(value.error());
        *s.value = *value;
    }
    const std::string cap = optionalEnv("HTTP_MAX_CONNECTIONS", "");
    if (!cap.empty()) {
        auto value = parseInteger(cap);
        // Checked while still signed: a negative number cast to size_t would become a huge cap.
        if (!value || *value < 1) return fail("HTTP_MAX_CONNECTIONS must be a positive integer: " + cap);
        limits.maxConnections = static_cast<std::size_t>(*value);
    }
    return limits;
}

}  // namespace tavrin::http
