#pragma once

// What the overview shows of each configured service: whether its /ready
// answers 200, and a few counts from its /metrics.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "admin/console/console_config.hpp"

namespace tavrin::admin {

struct ServiceHealth {
    std::string name;
    std::string baseURL;
    bool reachable = false;
    bool ready = false;
    std::string problem;                                      // why not ready/reachable (plain text)
    std::vector<std::pair<std::string, std::string>> counts;  // label -> value, in display order
};

// Asks every service, each with a short time limit.
std::vector<ServiceHealth> probeServices(const std::vector<ServiceEndpoint>& services);

// The counts the overview shows, from a Prometheus text exposition.
std::vector<std::pair<std::string, std::string>> keyCounts(std::string_view exposition);

}  // namespace tavrin::admin
