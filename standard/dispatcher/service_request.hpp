#pragma once

// The FHIR ServiceRequest of an exam order: the whole resource written for a
// new order under its accession number, and the order-derived members that a
// replacement order lays over the resource already on the server.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/context.hpp"
#include "common/error.hpp"
#include "common/log/logger.hpp"
#include "common/records/exam_order.hpp"
#include "standard/dispatcher/fhir_client.hpp"

namespace tavrin::dispatcher {

// "stat" when exam_urgent is 1, "routine" otherwise (null included).
std::string computePriority(const ExamOrder& data);

// The ward or insurance with leading and trailing Unicode white space removed;
// empty text when the field is null.
std::string sanitizeWard(const ExamOrder& data);
std::string sanitizeInsurance(const ExamOrder& data);

// The order's extensions, at most two and in this order: the modality as a
// code (white space around it removed, runs inside it made one space; left out
// when blank) and the trimmed ward (when not empty). May be an empty array.
nlohmann::json buildExtensions(const ExamOrder& data);

// The members every form of the resource shares: "resourceType", "priority",
// and, when the order yields them, "extension", "code", "subject",
// "occurrenceDateTime", "requester", "performer", "reasonCode" and
// "insurance". No element is empty or blank: a blank study name gives a "code"
// without display, a blank doctor or comment no member at all (a FHIR server
// refuses empty and white-space-only strings). A non-empty
// `correctedOccurrenceDateTime` is written as the
// occurrence as it stands; otherwise order_datetime is written in RFC 3339
// whole seconds with its own offset.
nlohmann::json buildServiceRequestBaseWithDateTime(const ExamOrder& data, std::string_view patientReference,
                                                   std::string_view correctedOccurrenceDateTime);
nlohmann::json buildServiceRequestBase(const ExamOrder& data, std::string_view patientReference);

// The resource of a new order: the base members plus "id" and "identifier"
// (when the accession number is not null), "status" "active" and "intent"
// "order".
nlohmann::json buildServiceRequestCreateWithDateTime(const ExamOrder& data, std::string_view patientReference,
                                                     std::string_view correctedOccurrenceDateTime);

// Lays the base members over `target` (a JSON object), each replacing a member
// of the same name whole; every other member of `target` stays. Adds "intent"
// "order" when `target` has none, since a ServiceRequest without it is not a
// valid resource; an intent already there is kept.
void applyServiceRequestUpdates(nlohmann::json& target, const ExamOrder& data, std::string_view patientReference);

// applyServiceRequestUpdates with the subject "Patient/" + `patientFHIRID`.
void updateServiceRequestFields(nlohmann::json& serviceRequest, const ExamOrder& data, std::string_view patientFHIRID);

// Writes the resource of a new order with PUT to "ServiceRequest/" + the
// accession number; the subject is "Patient/" + patient_id. The accession
// number must not be null (the call fails without sending anything if it is).
Result<void> putStudyFHIR(const Context& ctx, const ExamOrder& data, const FHIRClient& fhir);

// Writes `document` back with PUT to "ServiceRequest/" + `accessionNumber`;
// the writer's result unchanged. Logs nothing of its own.
Result<void> updateServiceRequest(const Context& ctx, const std::string& accessionNumber,
                                  const nlohmann::json& document, const FHIRClient& fhir);

}  // namespace tavrin::dispatcher
