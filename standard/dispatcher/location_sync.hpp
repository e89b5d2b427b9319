#pragma once

// Publishes an exam location (a room or device performing a modality) to the
// FHIR server as a Location whose id is the location id.

#include <string>

#include <nlohmann/json.hpp>

#include "common/context.hpp"
#include "common/error.hpp"
#include "common/log/logger.hpp"
#include "standard/dispatcher/exam_location.hpp"
#include "standard/dispatcher/fhir_client.hpp"

namespace tavrin::dispatcher {

// The Location resource: id and name from the row, "status" "active" whatever
// the row's active flag says, physical type "ward", and the extensions for the
// modality code and the destination AE title. A null or blank modality code or
// AE title leaves its extension out (and a row with neither has no "extension"
// member), and a blank name leaves "name" out, so the location is still
// published. The modality code is written as a code (see fhirCode).
nlohmann::json buildLocationResource(const ExamLocation& data);

// Writes the Location with PUT to "Location/" + id_location.
Result<void> putLocationFHIR(const Context& ctx, const ExamLocation& data, const FHIRClient& fhir);

}  // namespace tavrin::dispatcher
