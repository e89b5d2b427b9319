#pragma once

// Brings an order's patient up to date before its ServiceRequest is written:
// the FHIR Patient whose id is the order's patient id, and the patient record
// of the PACS. A Patient that the integration engine wrote under another id
// with the same medical record number is first given a changed identifier
// ("<patient id>Unscheduled"), so that only one Patient carries the plain
// number afterwards.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/context.hpp"
#include "common/error.hpp"
#include "common/log/logger.hpp"
#include "common/records/exam_order.hpp"
#include "standard/dispatcher/fhir_client.hpp"

namespace tavrin::dispatcher {

// Refuses an empty id ("patient ID is empty") and one that is, as a whole and
// in any letter case, only zeros, "null" or "none" ("patient ID contains
// invalid pattern: <id>"). Nothing else is checked.
Result<void> validatePatientID(std::string_view patientID);

// FHIR gender of a stored sex: "f" → "female", "m" → "male" (either case);
// everything else, null included, → "other".
std::string patientGender(const std::optional<std::string>& sex);

// The Patient resource `resourceID` carrying the medical record number
// identifier `identifierValue`, with the order's name ("Unknown" when null; a
// blank name gives a name without "given"), gender and birth date
// ("1900-01-01" when null, otherwise YYYY-MM-DD in the value's own offset).
nlohmann::json buildPatientResource(const ExamOrder& data, std::string_view resourceID,
                                    std::string_view identifierValue);

// The PACS patient record in DICOM JSON: name ("Unknown"), patient id, birth
// date YYYYMMDD ("19000101") and sex as stored ("O"); defaults when null.
nlohmann::json buildPACSPatientRecord(const ExamOrder& data);

// Searches the patient by identifier, reconciles a Patient found under another
// id, writes the Patient and then the PACS record, stopping at the first
// failure. Returns the id the search found (empty when none). An unexpected
// fault in any step fails the call, so no ServiceRequest follows for a patient
// that was not synchronised. Logs with the FHIR client's logger.
Result<std::string> handlePatientOperations(const Context& ctx, const ExamOrder& data, const FHIRClient& fhir,
                                            const PACSClient& pacs);

// PUT of the Patient to "Patient/" + patient id.
Result<void> putPatientFHIR(const Context& ctx, const ExamOrder& data, const FHIRClient& fhir);

// PUT of the reconciliation Patient to "Patient/" + `patientFHIRID`: the
// order's demographics, identifier value patient id + "Unscheduled".
Result<void> modifyMirthPatient(const Context& ctx, const ExamOrder& data, const std::string& patientFHIRID,
                                const FHIRClient& fhir);

// POST of the PACS patient record to the PACS client's endpoint.
Result<void> postPatientPACS(const Context& ctx, const ExamOrder& data, const PACSClient& pacs);

}  // namespace tavrin::dispatcher
