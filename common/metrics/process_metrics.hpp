#pragma once

// The standard process metrics, read from /proc/self when scraped: resident
// and virtual memory, open and maximum file descriptors, start time and CPU
// time.

#include "common/metrics/registry.hpp"

namespace tavrin::metrics {

void registerProcessMetrics(Registry& registry);

}  // namespace tavrin::metrics
