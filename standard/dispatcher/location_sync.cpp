#include "standard/dispatcher/location_sync.hpp"

#include "common/text/secrets.hpp"
#include "standard/dispatcher/fhir_client.hpp"
#include "standard/dispatcher/fhir_terms.hpp"
#include "standard/dispatcher/fhir_values.hpp"
#include "standard/log_lines.hpp"

namespace tavrin::dispatcher {

using nlohmann::json;

json buildLocationResource(const ExamLocation& data) {
    // A row without a modality code or AE title is still worth publishing: the
    // missing (or blank) one's extension is left out rather than sent empty or
    // failing the row. A blank name is left out too.
    json extensions = json::array();
    if (const auto modality = data.modalityCode ? fhirCode(*data.modalityCode) : std::nullopt) {
        extensions.push_back({
            {"url", terms::extensionURL("/fhir/StructureDefinition/location-modality")},
            {"valueCodeableConcept",
             {{"coding", json::array({{{"system", terms::kDICOMSystem}, {"code", *modality}}})}}},
        });
    }
    if (const auto aeTitle = fhirString(data.destinationAET)) {
        extensions.push_back({
            {"url", terms::extensionURL("/fhir/StructureDefinition/ae-title")},
            {"valueString", *aeTitle},
        });
    }

    json doc = {
        {"resourceType", "Location"},
        {"id", data.idLocation},
        {"status", "active"},
        {"type", json::array({{{"coding", json::array({{{"system", terms::kLocationPhysicalTypeSystem},
                                                        {"code", "ward"},
                                                        {"display", "Ward"}}})}}})},
    };
    if (!isBlank(data.locationName)) doc["name"] = data.locationName;
    // FHIR allows no empty lists.
    if (!extensions.empty()) doc["extension"] = std::move(extensions);
    return doc;
}

Result<void> putLocationFHIR(const Context& ctx, const ExamLocation& data, const FHIRClient& fhir) {
    const log::Logger& logger = fhir.logger();
    logger.info(logline::kLocationSyncStarting, "id_location", data.idLocation, "location_name", data.locationName,
                "modality_code", data.modalityCode, "destination_aet", data.destinationAET);
    const json resource = buildLocationResource(data);
    const auto url = fhir.resourceURL("Location", data.idLocation);
    if (url) {
        logger.info(logline::kLocationPutPrepared, "url", text::maskURLUserInfo(*url), "payload", resource);
    }
    return fhir.put(ctx, url, resource);
}

}  // namespace tavrin::dispatcher
