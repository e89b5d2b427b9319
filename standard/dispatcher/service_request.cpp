#include "standard/dispatcher/service_request.hpp"

#include "common/text/secrets.hpp"
#include "common/text/unicode.hpp"
#include "common/time/zoned_time.hpp"
#include "standard/dispatcher/fhir_client.hpp"
#include "standard/dispatcher/fhir_terms.hpp"

namespace tavrin::dispatcher {

using nlohmann::json;

namespace {

std::string trimmed(const std::optional<std::string>& value) {
    return value ? std::string(text::trimSpace(*value)) : std::string();
}

bool hasText(const std::optional<std::string>& value) { return value && !value->empty(); }

std::string extensionURL(std::string_view path) {
    std::string url(terms::kExtensionBase);
    url += path;
    return url;
}

// One coding inside a CodeableConcept: {"coding":[{...}]}.
json codeableConcept(json coding) { return json{{"coding", json::array({std::move(coding)})}}; }

}  // namespace

std::string computePriority(const ExamOrder& data) {
    return data.examUrgent && *data.examUrgent == 1 ? "stat" : "routine";
}

std::string sanitizeWard(const ExamOrder& data) { return trimmed(data.ward); }

std::string sanitizeInsurance(const ExamOrder& data) { return trimmed(data.insurance); }

json buildExtensions(const ExamOrder& data) {
    json extensions = json::array();
    if (!data.modality.empty()) {
        extensions.push_back({
            {"url", extensionURL("/fhir/StructureDefinition/modality")},
            {"valueCodeableConcept", codeableConcept({{"system", terms::kDicomSystem}, {"code", data.modality}})},
        });
    }
    if (const std::string ward = sanitizeWard(data); !ward.empty()) {
        extensions.push_back({
            {"url", extensionURL("/fhir/StructureDefinition/locationCode")},
            {"valueString", ward},
        });
    }
    return extensions;
}

json buildServiceRequestBaseWithDateTime(const ExamOrder& data, std::string_view patientReference,
                                         std::string_view correctedOccurrenceDateTime) {
    json doc = json::object();
    doc["resourceType"] = "ServiceRequest";
    doc["priority"] = computePriority(data);

    if (json extensions = buildExtensions(data); !extensions.empty()) doc["extension"] = std::move(extensions);

    // An empty study name still names the study: only null leaves "code" out.
    if (data.studyName) {
        doc["code"] = codeableConcept(
            {{"system", terms::kLoincSystem}, {"code", terms::kStudyLoincCode}, {"display", *data.studyName}});
    }

    if (!patientReference.empty()) doc["subject"] = {{"reference", patientReference}};

    if (!correctedOccurrenceDateTime.empty()) {
        doc["occurrenceDateTime"] = correctedOccurrenceDateTime;
    } else if (data.orderDatetime) {
        doc["occurrenceDateTime"] = formatRFC3339(*data.orderDatetime);
    }

    // Doctors and comments are tested for emptiness only; white space is sent
    // as it stands.
    if (hasText(data.referringDoctor)) doc["requester"] = {{"display", *data.referringDoctor}};
    if (hasText(data.attendingDoctor)) doc["performer"] = json::array({{{"display", *data.attendingDoctor}}});
    if (hasText(data.clinicComments)) {
        doc["reasonCode"] = json::array({codeableConcept(
            {{"system", terms::kSnomedSystem}, {"code", terms::kReasonSnomedCode}, {"display", *data.clinicComments}})});
    }

    if (const std::string insurance = sanitizeInsurance(data); !insurance.empty()) {
        doc["insurance"] = json::array({{{"display", insurance}}});
    }
    return doc;
}

json buildServiceRequestBase(const ExamOrder& data, std::string_view patientReference) {
    return buildServiceRequestBaseWithDateTime(data, patientReference, "");
}

json buildServiceRequestCreateWithDateTime(const ExamOrder& data, std::string_view patientReference,
                                           std::string_view correctedOccurrenceDateTime) {
    json doc = buildServiceRequestBaseWithDateTime(data, patientReference, correctedOccurrenceDateTime);
    if (data.accessionNumber) {
        doc["id"] = *data.accessionNumber;
        doc["identifier"] =
            json::array({{{"system", terms::kAccessionNumberSystem}, {"value", *data.accessionNumber}}});
    }
    doc["status"] = "active";
    doc["intent"] = "order";
    return doc;
}

void applyServiceRequestUpdates(json& target, const ExamOrder& data, std::string_view patientReference) {
    json base = buildServiceRequestBase(data, patientReference);
    for (auto& [name, value] : base.items()) target[name] = std::move(value);
    if (!target.contains("intent") || target["intent"].is_null()) target["intent"] = "order";
}

void updateServiceRequestFields(json& serviceRequest, const ExamOrder& data, std::string_view patientFHIRID) {
    std::string reference = "Patient/";
    reference += patientFHIRID;
    applyServiceRequestUpdates(serviceRequest, data, reference);
}

Result<void> putStudyFHIR(const Context& ctx, const ExamOrder& data, const FhirClient& fhir) {
    if (!data.accessionNumber) return fail("cannot write a ServiceRequest without an accession number");
    const log::Logger& logger = fhir.logger();
    const auto url = fhir.resourceURL("ServiceRequest", *data.accessionNumber);

    std::string occurrence;
    if (data.orderDatetime) {
        occurrence = formatRFC3339(*data.orderDatetime);
        logger.debug("⚙️ Using OrderDatetime for occurrenceDateTime", "accession_number", data.accessionNumber,
                     "datetime", occurrence);
    } else {
        logger.warn("⚠️ OrderDatetime is nil", "accession_number", data.accessionNumber);
    }

    const json document = buildServiceRequestCreateWithDateTime(data, "Patient/" + data.patientID, occurrence);
    if (url) {
        logger.info("ℹ️ Preparing PUT to FHIR Study API", "url", text::maskURLUserInfo(*url), "payload", document);
    }
    return fhir.put(ctx, url, document);
}

Result<void> updateServiceRequest(const Context& ctx, const std::string& accessionNumber, const json& document,
                                  const FhirClient& fhir) {
    return fhir.put(ctx, fhir.resourceURL("ServiceRequest", accessionNumber), document);
}

}  // namespace tavrin::dispatcher
