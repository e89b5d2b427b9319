#pragma once

// The settings tavrinmiddle-admin shares with the services: the same
// config.env and environment variables, of which it reads the database ones.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"

namespace tavrin::admin {

struct AdminConfig {
    std::string databaseURL;     // a whole PostgreSQL connection string (DB_HOST)
    std::string databaseSchema;  // DB_SCHEMA, a plain name
};

// Where the installed package keeps its config.env.
inline const std::filesystem::path kInstalledConfigFile = "/etc/tavrinmiddle/config.env";

// The file to read: `given` when there is one; otherwise the first of
// `candidates` that exists; nullopt when none does (the environment alone).
std::optional<std::filesystem::path> chooseConfigFile(const std::optional<std::string>& given,
                                                      const std::vector<std::filesystem::path>& candidates);

// Loads the chosen file into the environment (never overriding it); nothing
// without a file.
Result<void> loadConfigFile(const std::optional<std::filesystem::path>& file);

// Loads the chosen file into the environment (never overriding it) and reads
// DB_HOST (required) and DB_SCHEMA (default "middleware"). Errors read like the
// services' ("missing environment variables: DB_HOST", "invalid DB_SCHEMA: …").
Result<AdminConfig> loadAdminConfig(const std::optional<std::filesystem::path>& file);

}  // namespace tavrin::admin
