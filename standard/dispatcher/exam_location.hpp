#pragma once

// One row of the examLocation work table: a room or device that performs a
// modality, published to the FHIR server as a Location.

#include <cstdint>
#include <optional>
#include <string>

namespace tavrin::dispatcher {

struct ExamLocation {
    std::int64_t id = 0;                        // id
    std::string idLocation;                     // id_location
    std::string locationName;                   // location_name
    std::optional<std::string> modalityCode;    // modality_code
    std::optional<std::string> destinationAET;  // destination_aet
    bool active = false;                        // active
    std::optional<std::int64_t> ifFlag;         // if_flag
    std::optional<std::int64_t> result;         // result
};

}  // namespace tavrin::dispatcher
