#include "standard/config.hpp"

#include "common/config/env.hpp"

namespace tavrin {

Result<AppConfig> LoadConfig() {
    std::vector<std::string> missing;
    AppConfig cfg;

    cfg.API.PostgrestURL = requiredEnv("POSTGREST_URL", missing);
    cfg.API.PostgrestANONKey = requiredEnv("POSTGREST_ANONKEY", missing);
    cfg.API.AuthXID = requiredEnv("X_ID", missing);
    cfg.API.AuthXKey = requiredEnv("X_KEY", missing);
    cfg.API.Port = optionalEnv("API_PORT", "8080");
    cfg.API.BlacklistedModalities = parseListEnv("BLACKLISTED_MODALITIES");

    cfg.Background.DatabaseURL = requiredEnv("DB_HOST", missing);
    cfg.Background.DatabaseSchema = optionalEnv("DB_SCHEMA", "middleware");
    // The schema is written into statements as text: only a plain name may be.
    if (auto valid = validateIdentifier(cfg.Background.DatabaseSchema); !valid) {
        return fail(wrap("invalid DB_SCHEMA", valid.error()));
    }
    cfg.Background.FHIRURL = requiredEnv("FHIR_URL", missing);
    cfg.Background.PACSURL = requiredEnv("DCM4CHEE_PATIENTS_URL", missing);
    cfg.Background.TimeZone = optionalEnv("TIME_ZONE", "0");

    cfg.Health.Port = optionalEnv("HEALTH_SERVER_PORT", "8080");

    auto drain = parseDurationEnv("DRAIN_TIMEOUT", kDefaultDrainTimeout);
    if (!drain) return fail(drain.error());
    cfg.DrainTimeout = *drain;
    auto limits = http::readListenerLimits();
    if (!limits) return fail(limits.error());
    cfg.API.Limits = *limits;
    cfg.Health.Limits = *limits;

    if (!missing.empty()) {
        std::string names;
        for (const std::string& name : missing) {
            if (!names.empty()) names += ", ";
            names += name;
        }
        return fail("missing environment variables: " + names);
    }
    return cfg;
}

}  // namespace tavrin
