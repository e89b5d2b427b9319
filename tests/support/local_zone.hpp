#pragma once

// Runs a test in another zone: sets TZ for the lifetime of the value and puts
// the previous setting back afterwards, telling the per-thread offset caches
// both times.

#include <optional>
#include <string>

namespace tavrin::testing {

class ScopedLocalZone {
public:
    explicit ScopedLocalZone(const char* tz);
    ~ScopedLocalZone();
    ScopedLocalZone(const ScopedLocalZone&) = delete;
    ScopedLocalZone& operator=(const ScopedLocalZone&) = delete;

private:
    std::optional<std::string> previous_;
};

}  // namespace tavrin::testing
