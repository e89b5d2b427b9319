#pragma once

// The settings of the web console (`tavrinmiddle-admin serve`), read from the
// environment after config.env has been loaded into it.

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "common/error.hpp"

namespace tavrin::admin {

// A service whose health listener the overview asks for /ready and /metrics.
struct ServiceEndpoint {
    std::string name;
    std::string baseURL;  // "http://127.0.0.1:8081", no trailing "/"
};

struct ConsoleConfig {
    std::string listenAddress = "127.0.0.1";  // an IP literal
    std::string listenPort = "8090";
    std::filesystem::path usersFile = "/etc/tavrinmiddle/console-users";
    std::chrono::seconds stuckAfter{15 * 60};
    std::chrono::seconds sessionIdle{30 * 60};
    bool secureCookie = false;  // the console is reached over https (through a proxy)
    std::vector<ServiceEndpoint> services;
};

// CONSOLE_LISTEN ("127.0.0.1:8090", "[::1]:8090"), CONSOLE_USERS_FILE,
// CONSOLE_STUCK_AFTER, CONSOLE_SESSION_IDLE, CONSOLE_PUBLIC_URL (https: the
// session cookie is Secure) and CONSOLE_SERVICES ("name=http://host:port,…").
// The error names the setting and what is wrong with it.
Result<ConsoleConfig> loadConsoleConfig();

// Splits "host:port" (an IPv6 host in brackets) into its address and port.
Result<std::pair<std::string, std::string>> splitListenAddress(std::string_view text);

}  // namespace tavrin::admin
