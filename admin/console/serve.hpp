#pragma once

// `tavrinmiddle-admin serve`: the web console.

#include "admin/admin_config.hpp"
#include "common/log/logger.hpp"

namespace tavrin::admin {

// Runs the web console until it is stopped; the program's exit code.
int serveConsole(const AdminConfig& config, const log::Logger& logger);

}  // namespace tavrin::admin
