#pragma once

// `tavrinmiddle-admin serve`: the web console.

#include "admin/admin_config.hpp"
#include "common/log/logger.hpp"

namespace tavrin::admin {

// Serves the console until SIGINT or SIGTERM; returns the exit code. The
// database is opened per request, so the console starts (and shows its
// problem) while the database is away.
int serveConsole(const AdminConfig& config, const log::Logger& logger);

}  // namespace tavrin::admin
