#pragma once

// A logger whose lines are kept in memory, for unit tests of code that logs.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/log/logger.hpp"

namespace tavrin::testing {

class LogCapture {
public:
    explicit LogCapture(log::Level minimum = log::Level::Debug);

    const log::Logger& logger() const { return logger_; }
    std::vector<std::string> rawLines() const;
    std::vector<nlohmann::ordered_json> lines() const;
    // The messages ("msg") in order.
    std::vector<std::string> messages() const;

private:
    struct Sink;
    std::shared_ptr<Sink> sink_;
    log::Logger logger_;
};

}  // namespace tavrin::testing
