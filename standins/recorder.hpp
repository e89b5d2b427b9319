#pragma once

// Stand-ins that take what is sent to them and keep it: the PACS patient
// endpoint (DICOM JSON records) and the report verification service (which
// also checks its API key).

#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/http/message.hpp"

namespace tavrin::standins {

class Recorder {
public:
    // `requiredKey`: when set, requests must carry it in "x-api-key" (401 otherwise).
    explicit Recorder(std::string requiredKey = {}, unsigned acceptedStatus = 200)
        : requiredKey_(std::move(requiredKey)), acceptedStatus_(acceptedStatus) {}

    // POST records the JSON body and answers `acceptedStatus`; GET lists them.
    http::Response handle(const http::Request& request);
    nlohmann::json received() const;

private:
    const std::string requiredKey_;
    const unsigned acceptedStatus_;
    mutable std::mutex mu_;
    std::vector<nlohmann::json> received_;
};

}  // namespace tavrin::standins
