/*
 * Picks at most one settings file, loads it into the process environment and builds the database
 * settings from that environment. The order matters: loadAdminConfig loads the file before it
 * reads any variable, so values from the file and values set beforehand arrive by the same route.
 */
#include "admin/admin_config.hpp"

#include "common/config/dotenv.hpp"
#include "common/config/env.hpp"
#include "standard/log_lines.hpp"

namespace tavrin::admin {

std::optional<std::filesystem::path> chooseConfigFile(const std::optional<std::string>& given,
                                                      const std::vector<std::filesystem::path>& candidates) {
    // Returned without a look at the disk, so the candidates are no fallback for a given path that
    // does not exist.
    if (given) return std::filesystem::path(*given);
    for (const auto& candidate : candidates) {
        // With an error_code, a path that cannot be examined does not throw: it counts as absent
        // and the next one is tried.
        std::error_code ec;
        if (std::filesystem::exists(candidate, ec)) return candidate;
    }
    return std::nullopt;
}

Result<void> loadConfigFile(const std::optional<std::filesystem::path>& file) {
    if (file) {
        if (auto loaded = loadEnv(file->string()); !loaded)
            return fail(wrap(logline::kEnvFileNotLoaded, loaded.error()));
    }
    return {};
}

Result<AdminConfig> loadAdminConfig(const std::optional<std::filesystem::path>& file) {
    if (auto loaded = loadConfigFile(file); !loaded) return fail(loaded.error());
    std::vector<std::string> missing;
    AdminConfig cfg;
    cfg.databaseURL = requiredEnv("DB_HOST", missing);
    if (!missing.empty()) return fail("missing environment variables: DB_HOST");
    cfg.databaseSchema = optionalEnv("DB_SCHEMA", "middleware");
    // The schema is written into statements as text: only a plain name may be.
    if (auto valid = validateIdentifier(cfg.databaseSchema); !valid) {
        return fail(wrap("invalid DB_SCHEMA", valid.error()));
    }
    return cfg;
}

}  // namespace tavrin::admin
