/*
 * Turns an exam order into a FHIR ServiceRequest and writes it. Both kinds of write start from
 * buildServiceRequestBaseWithDateTime: a new order adds id, identifier, status and intent and is
 * sent by putStudyFHIR, while a replacement lays the base over a document the caller already holds
 * and sends it with updateServiceRequest. The base leaves out members the order has no value for,
 * and the overlay depends on that, since an absent member leaves the existing one alone. The
 * functions share no state.
 */
#include "standard/dispatcher/service_request.hpp"

#include "common/text/secrets.hpp"
#include "common/text/unicode.hpp"
#include "common/time/zoned_time.hpp"
#include "standard/dispatcher/fhir_client.hpp"
#include "standard/dispatcher/fhir_terms.hpp"
#include "standard/dispatcher/fhir_values.hpp"
#include "standard/log_lines.hpp"

namespace tavrin::dispatcher {

using nlohmann::json;

namespace {

// Null and white space alone both come out as empty text, so callers need one test for "nothing to
// send".
std::string trimmed(const std::optional<std::string>& value) {
    return value ? std::string(text::trimSpace(*value)) : std::string();
}

// One coding inside a CodeableConcept: {"coding":[{...}]}.
json codeableConcept(json coding) { return json{{"coding", json::array({std::move(coding)})}}; }

}  // namespace

// The null test comes first and guards the dereference. Values such as 0 or 2 give "routine" just
// as null does.
std::string computePriority(const ExamOrder& data) {
    return data.examUrgent && *data.examUrgent == 1 ? "stat" : "routine";
}

std::string sanitizeWard(const ExamOrder& data) { return trimmed(data.ward); }

std::string sanitizeInsurance(const ExamOrder& data) { return trimmed(data.insurance); }

// Modality "CT" with ward " B2 " gives two entries, "CT" and "B2"; with a blank ward just the
// first remains.
json buildExtensions(const ExamOrder& data) {
    json extensions = json::array();
    if (const auto modality = fhirCode(data.modality)) {
        extensions.push_back({
            {"url", terms::extensionURL("/fhir/StructureDefinition/modality")},
            {"valueCodeableConcept", codeableConcept({{"system", terms::kDICOMSystem}, {"code", *modality}})},
        });
    }
    if (const std::string ward = sanitizeWard(data); !isBlank(ward)) {
        extensions.push_back({
            {"url", terms::extensionURL("/fhir/StructureDefinition/locationCode")},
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

    // An empty array is not valid in FHIR, so the member is dropped instead of being written as
    // [].
    if (json extensions = buildExtensions(data); !extensions.empty()) doc["extension"] = std::move(extensions);

    // A study name, even a blank one, still gives the study's code: only null
    // leaves "code" out. A blank name gives no display.
    if (data.studyName) {
        // The code is the same for any study; the study's own name travels in the display alone.
        json coding = {{"system", terms::kLoincSystem}, {"code", terms::kStudyLoincCode}};
        if (const auto display = fhirString(data.studyName)) coding["display"] = *display;
        doc["code"] = codeableConcept(std::move(coding));
    }

    if (!patientReference.empty()) doc["subject"] = {{"reference", patientReference}};

    // Given text wins over the order's own time. With neither, the member is left out.
    if (!correctedOccurrenceDateTime.empty()) {
        doc["occurrenceDateTime"] = correctedOccurrenceDateTime;
    } else if (data.orderDatetime) {
        doc["occurrenceDateTime"] = formatRFC3339(*data.orderDatetime);
    }

    // Doctors and comments are sent as they stand; a blank one is left out.
    if (const auto doctor = fhirString(data.referringDoctor)) doc["requester"] = {{"display", *doctor}};
    // FHIR allows several performers but one requester, which is why this is an array and the line
    // above is an object.
    if (const auto doctor = fhirString(data.attendingDoctor)) doc["performer"] = json::array({{{"display", *doctor}}});
    if (const auto comments = fhirString(data.clinicComments)) {
        doc["reasonCode"] = json::array({codeableConcept(
            {{"system", terms::kSnomedSystem}, {"code", terms::kReasonSnomedCode}, {"display", *comments}})});
    }

    if (const std::string insurance = sanitizeInsurance(data); !isBlank(insurance)) {
        doc["insurance"] = json::array({{{"display", insurance}}});
    }
    return doc;
}

json buildServiceRequestBase(const ExamOrder& data, std::string_view patientReference) {
    // The empty text selects the order's own time as the occurrence.
    return buildServiceRequestBaseWithDateTime(data, patientReference, "");
}

json buildServiceRequestCreateWithDateTime(const ExamOrder& data, std::string_view patientReference,
                                           std::string_view correctedOccurrenceDateTime) {
    json doc = buildServiceRequestBaseWithDateTime(data, patientReference, correctedOccurrenceDateTime);
    if (data.accessionNumber) {
        // The same number becomes the resource id, matching the PUT address in putStudyFHIR, and
        // the searchable identifier below.
        doc["id"] = *data.accessionNumber;
        doc["identifier"] =
            json::array({{{"system", terms::kAccessionNumberSystem}, {"value", *data.accessionNumber}}});
    }
    // Status and intent are set here and not in the base, so that a replacement order does not
    // overwrite the status of the resource it is laid over.
    doc["status"] = "active";
    doc["intent"] = "order";
    return doc;
}

void applyServiceRequestUpdates(json& target, const ExamOrder& data, std::string_view patientReference) {
    // Kept in a named variable because items() refers to the object it is called on; iterating
    // over a temporary would leave that reference dangling.
    json base = buildServiceRequestBase(data, patientReference);
    // Members are swapped whole, not merged: if the order yields an "extension" array, other
    // extensions in the target's array are lost. If it yields none, the target's array stays.
    for (auto& [name, value] : base.items()) target[name] = std::move(value);
    if (!target.contains("intent") || target["intent"].is_null()) target["intent"] = "order";
}

void updateServiceRequestFields(json& serviceRequest, const ExamOrder& data, std::string_view patientFHIRID) {
    std::string reference = "Patient/";
    reference += patientFHIRID;
    applyServiceRequestUpdates(serviceRequest, data, reference);
}

Result<void> putStudyFHIR(const Context& ctx, const ExamOrder& data, const FHIRClient& fhir) {
    // Guards the dereferences below; the number is also the resource's address.
    if (!data.accessionNumber) return fail("cannot write a ServiceRequest without an accession number");
    const log::Logger& logger = fhir.logger();
    // May hold an error instead of a URL. It is handed to put either way, and only the log line
    // further down has to test it first.
    const auto url = fhir.resourceURL("ServiceRequest", *data.accessionNumber);

    // Stays empty when the order has no time, and the builder then writes no occurrenceDateTime.
    std::string occurrence;
    if (data.orderDatetime) {
        occurrence = formatRFC3339(*data.orderDatetime);
        logger.debug(logline::kOrderTimeUsedAsOccurrence, "accession_number", data.accessionNumber, "datetime",
                     occurrence);
    } else {
        logger.warn(logline::kOrderTimeMissing, "accession_number", data.accessionNumber);
    }

    // The subject is the order's patient id, under which putPatientFHIR writes the Patient, not an
    // id found by the patient search.
    const json document = buildServiceRequestCreateWithDateTime(data, "Patient/" + data.patientID, occurrence);
    if (url) {
        logger.info(logline::kServiceRequestPutPrepared, "url", text::maskURLUserInfo(*url), "payload", document);
    }
    return fhir.put(ctx, url, document);
}

Result<void> updateServiceRequest(const Context& ctx, const std::string& accessionNumber, const json& document,
                                  const FHIRClient& fhir) {
    // The document is sent unchecked, so its "id" must already equal the accession number in the
    // address.
    return fhir.put(ctx, fhir.resourceURL("ServiceRequest", accessionNumber), document);
}

}  // namespace tavrin::dispatcher
