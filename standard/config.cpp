/*
 * Builds the start-up settings from environment variables and refuses a proxy in front of
 * PostgREST. `loadConfig` fills the sections in order and passes `missing` to each required read,
 * so that one failure can name every absent variable. The schema and duration checks return at
 * once, so either of them is reported ahead of the missing names. The proxy check runs last, on a
 * complete configuration.
 */
#include "standard/config.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/config/env.hpp"
#include "common/http/proxy_rules.hpp"
#include "common/text/secrets.hpp"

namespace tavrin {

Result<void> refuseProxyForPostgREST(std::string_view postgrestURL, const http::EnvLookup& env) {
    const auto variable = http::proxyVariableFor(postgrestURL, env);
    if (!variable) return {};
    // The URL is masked because this message ends up in the error that `loadConfig` returns.
    return fail(
        fmt::format("PostgREST at {} would be reached through the proxy in {}; the gateway connects to "
                    "PostgREST directly: add the host to NO_PROXY or unset {}",
                    text::maskURLUserInfo(postgrestURL), *variable, *variable));
}

Result<AppConfig> loadConfig() {
    std::vector<std::string> missing;
    AppConfig cfg;

    cfg.api.postgrestURL = requiredEnv("POSTGREST_URL", missing);
    cfg.api.postgrestAnonKey = requiredEnv("POSTGREST_ANONKEY", missing);
    cfg.api.authXID = requiredEnv("X_ID", missing);
    cfg.api.authXKey = requiredEnv("X_KEY", missing);
    cfg.api.port = optionalEnv("API_PORT", "8080");
    cfg.api.blacklistedModalities = parseListEnv("BLACKLISTED_MODALITIES");

    cfg.background.databaseURL = requiredEnv("DB_HOST", missing);
    // Must follow the read of DB_HOST, whose value is the default here.
    cfg.background.listenURL = optionalEnv("DB_LISTEN_HOST", cfg.background.databaseURL);
    cfg.background.databaseSchema = optionalEnv("DB_SCHEMA", "middleware");
    // The schema is written into statements as text: only a plain name may be.
    if (auto valid = validateIdentifier(cfg.background.databaseSchema); !valid) {
        return fail(wrap("invalid DB_SCHEMA", valid.error()));
    }
    cfg.background.fhirURL = requiredEnv("FHIR_URL", missing);
    cfg.background.pacsURL = requiredEnv("DCM4CHEE_PATIENTS_URL", missing);
    cfg.background.timeZone = optionalEnv("TIME_ZONE", "0");

    cfg.health.port = optionalEnv("HEALTH_SERVER_PORT", "8080");

    auto drain = parseDurationEnv("DRAIN_TIMEOUT", kDefaultDrainTimeout);
    if (!drain) return fail(drain.error());
    cfg.drainTimeout = *drain;
    auto limits = http::readListenerLimits();
    if (!limits) return fail(limits.error());
    cfg.api.limits = *limits;
    cfg.health.limits = *limits;

    // With POSTGREST_URL and X_KEY unset, the text ends in "POSTGREST_URL, X_KEY".
    if (!missing.empty()) return fail(fmt::format("missing environment variables: {}", fmt::join(missing, ", ")));
    // Placed after the missing check, so the rule is not applied to an absent URL.
    if (auto refused = refuseProxyForPostgREST(cfg.api.postgrestURL, http::processEnv); !refused) {
        return fail(refused.error());
    }
    return cfg;
}

}  // namespace tavrin
