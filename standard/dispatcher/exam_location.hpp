#pragma once

// One row of the examLocation work table: a room or device that performs a
// modality, published to the FHIR server as a Location.

#include <cstdint>
#include <optional>
#include <string>

namespace tavrin::dispatcher {

struct ExamLocation {
    std::int64_t ID = 0;                        // id
    std::string IDLocation;                     // id_location
    std::string LocationName;                   // location_name
    std::optional<std::string> ModalityCode;    // modality_code
    std::optional<std::string> DestinationAET;  // destination_aet
    bool Active = false;                        // active
    std::optional<std::int64_t> IfFlag;         // if_flag
    std::optional<std::int64_t> Result;         // result
};

}  // namespace tavrin::dispatcher
