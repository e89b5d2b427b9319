/*
 * Sends an order's demographics first to the FHIR server and then to the PACS.
 * handlePatientOperations is the way in for the whole sequence: it runs runPatientOperations
 * inside a catch-all, which checks the id, looks the patient up, renames a Patient found under
 * another id, writes the Patient and posts the PACS record. The first failing step ends the
 * sequence, and nothing already written is undone. The three write functions check the id again
 * themselves, because they can also be called alone. No state is kept between calls: the order,
 * the context and the clients are passed down as arguments.
 */
#include "standard/dispatcher/patient_sync.hpp"

#include <chrono>
#include <exception>

#include <fmt/format.h>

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

constexpr std::string_view kUnknownName = "Unknown";
// Appended with no separator: patient id "12345" gives the identifier value "12345Unscheduled".
constexpr std::string_view kReconciledSuffix = "Unscheduled";

// find_first_not_of gives npos for an empty string too, so without the first test an empty id
// would count as zeros. "000" matches, "0010" does not.
bool onlyZeros(std::string_view s) { return !s.empty() && s.find_first_not_of('0') == std::string_view::npos; }

// The calendar date of `t` where it was recorded (its own offset), with
// `separator` between year, month and day.
std::string localDate(const ZonedTime& t, std::string_view separator) {
    // The offset is added before the cut to whole days: 22:30 UTC on 1 May recorded at +03:00 is
    // 01:30 on 2 May, and cutting first would give 1 May. floor rounds towards the earlier day
    // before 1970 as well, where a plain duration_cast would round up to the next one.
    const auto day = std::chrono::floor<std::chrono::days>(t.instant + t.offset);
    const std::chrono::year_month_day ymd{day};
    // The padding matters most when the separator is empty: 2 May 1980 must come out as
    // "19800502", not "198052".
    return fmt::format("{:04d}{}{:02d}{}{:02d}", static_cast<int>(ymd.year()), separator,
                       static_cast<unsigned>(ymd.month()), separator, static_cast<unsigned>(ymd.day()));
}

// The default has the same shape as localDate with "-", so both branches give a complete FHIR
// date.
std::string fhirBirthDate(const ExamOrder& data) {
    return data.patientBirthday ? localDate(*data.patientBirthday, "-") : "1900-01-01";
}

std::string pacsBirthDate(const ExamOrder& data) {
    return data.patientBirthday ? localDate(*data.patientBirthday, "") : "19000101";
}

// Both Patient writes check the id and report missing demographics the same
// way; only the refusal message differs.
Result<void> checkPatientForFHIR(const ExamOrder& data, std::string_view refusalMessage, const log::Logger& logger) {
    if (auto valid = validatePatientID(data.patientID); !valid) {
        logger.error(refusalMessage, "patient_id", data.patientID, "error", valid.error());
        return valid;
    }
    // Missing demographics do not stop the write: buildPatientResource fills in its defaults, and
    // the warning is the trace that they were used.
    if (!data.patientName) logger.warn(logline::kPatientNameMissing, "patient_id", data.patientID);
    if (!data.patientBirthday) logger.warn(logline::kPatientBirthdayMissing, "patient_id", data.patientID);
    return {};
}

// DICOM JSON holds an attribute's values in an array even when there is one, hence the one-element
// "Value".
json dicomAttribute(std::string_view vr, json value) {
    return json{{"vr", vr}, {"Value", json::array({std::move(value)})}};
}

}  // namespace

Result<void> validatePatientID(std::string_view patientID) {
    if (patientID.empty()) return fail("patient ID is empty");
    // The whole id is compared, so "0012" and "null7" pass while "000" and "NULL" are refused. The
    // empty id is dealt with above to get its own message.
    if (onlyZeros(patientID) || text::equalsIgnoreCaseASCII(patientID, "null") ||
        text::equalsIgnoreCaseASCII(patientID, "none")) {
        return fail(fmt::format("patient ID contains invalid pattern: {}", patientID));
    }
    return {};
}

// One letter has to be the whole value: "F" gives "female", but "Female" or "m " with a space
// gives "other".
std::string patientGender(const std::optional<std::string>& sex) {
    if (!sex) return "other";
    const std::string lowered = text::toLowerASCII(*sex);
    if (lowered == "f") return "female";
    if (lowered == "m") return "male";
    return "other";
}

// The resource id and the identifier value are separate parameters because they differ during
// reconciliation; in a normal write both are the patient id.
json buildPatientResource(const ExamOrder& data, std::string_view resourceID, std::string_view identifierValue) {
    // A blank name is no given name: FHIR allows no empty or white-space-only
    // string, so the name keeps only its use.
    json name = {{"use", "official"}};
    const std::string given = data.patientName.value_or(std::string(kUnknownName));
    if (!isBlank(given)) name["given"] = json::array({given});
    return json{
        {"resourceType", "Patient"},
        {"id", resourceID},
        {"identifier", json::array({{{"system", terms::kMedicalRecordNumberSystem}, {"value", identifierValue}}})},
        {"name", json::array({std::move(name)})},
        {"gender", patientGender(data.patientSex)},
        {"birthDate", fhirBirthDate(data)},
    };
}

// Defaults replace null and nothing else. Unlike in buildPatientResource, a blank name is sent as
// stored, and the sex is passed on without mapping.
json buildPACSPatientRecord(const ExamOrder& data) {
    return json{
        {"00100010", dicomAttribute("PN", {{"Alphabetic", data.patientName.value_or(std::string(kUnknownName))}})},
        {"00100020", dicomAttribute("LO", data.patientID)},
        {"00100030", dicomAttribute("DA", pacsBirthDate(data))},
        {"00100040", dicomAttribute("CS", data.patientSex.value_or("O"))},
    };
}

Result<void> putPatientFHIR(const Context& ctx, const ExamOrder& data, const FHIRClient& fhir) {
    if (auto checked = checkPatientForFHIR(data, logline::kPatientIDRefused, fhir.logger()); !checked) return checked;
    // Patient id "12345" is written to Patient/12345 with the identifier value "12345", so a
    // repeated call overwrites the same resource.
    const json resource = buildPatientResource(data, data.patientID, data.patientID);
    return fhir.put(ctx, fhir.resourceURL("Patient", data.patientID), resource);
}

Result<void> modifyMirthPatient(const Context& ctx, const ExamOrder& data, const std::string& patientFHIRID,
                                const FHIRClient& fhir) {
    if (auto checked = checkPatientForFHIR(data, logline::kReconciledPatientIDRefused, fhir.logger()); !checked) {
        return checked;
    }
    // The body's id has to equal the id in the URL, so the found id is used for both. With order
    // id "12345" and found id "abc", Patient/abc gets the identifier "12345Unscheduled".
    const json resource = buildPatientResource(data, patientFHIRID, data.patientID + std::string(kReconciledSuffix));
    return fhir.put(ctx, fhir.resourceURL("Patient", patientFHIRID), resource);
}

Result<void> postPatientPACS(const Context& ctx, const ExamOrder& data, const PACSClient& pacs) {
    const log::Logger& logger = pacs.logger();
    if (auto valid = validatePatientID(data.patientID); !valid) {
        logger.error(logline::kPACSPatientIDRefused, "patient_id", data.patientID, "error", valid.error());
        return valid;
    }
    // These gaps are logged at debug level; in the full sequence the FHIR write has already warned
    // about the name and the birthday. The sex is reported here alone.
    if (!data.patientName) logger.debug(logline::kPACSPatientNameMissing, "patient_id", data.patientID);
    if (!data.patientBirthday) logger.debug(logline::kPACSPatientBirthdayMissing, "patient_id", data.patientID);
    if (!data.patientSex) logger.debug(logline::kPACSPatientSexMissing, "patient_id", data.patientID);

    return pacs.postPatientRecord(ctx, buildPACSPatientRecord(data));
}

namespace {

Result<std::string> runPatientOperations(const Context& ctx, const ExamOrder& data, const FHIRClient& fhir,
                                         const PACSClient& pacs) {
    const log::Logger& logger = fhir.logger();
    const std::string& patientID = data.patientID;
    // Checked before the search, so an unusable id causes no request at all.
    if (auto valid = validatePatientID(patientID); !valid) {
        logger.error(logline::kPatientSyncIDRefused, "patient_id", patientID, "error", valid.error());
        return fail(valid.error());
    }

    // A search that finds nobody is a success with an empty id; an error here means the search
    // itself failed.
    auto found = fhir.getPatientByIdentifier(ctx, patientID);
    if (!found) {
        logger.error(logline::kPatientLookupFailed, "patient_id", patientID, "error", found.error());
        return fail(found.error());
    }
    const std::string& foundID = *found;

    // A Patient found under another id (letter case counts) still carries the
    // plain medical record number: change its identifier first.
    if (!foundID.empty() && foundID != patientID) {
        logger.info(logline::kPatientReconciling, "patient_id", patientID, "target_fhir_id", foundID);
        // A failed rename must stop the sequence: going on to the PUT below would leave two
        // Patients with the same medical record number.
        if (auto renamed = modifyMirthPatient(ctx, data, foundID, fhir); !renamed) {
            logger.error(logline::kPatientReconcileFailed, "patient_id", patientID, "error", renamed.error());
            return fail(renamed.error());
        }
    }

    // Reached in all three cases: nobody found, found under the order's own id, or found elsewhere
    // and renamed.
    if (auto written = putPatientFHIR(ctx, data, fhir); !written) {
        logger.error(logline::kFHIRPatientNotWritten, "patient_id", patientID, "error", written.error());
        return fail(written.error());
    }
    logger.debug(logline::kFHIRPatientWritten, "patient_id", patientID);

    // When this fails, the Patient above stays written although the call reports an error.
    if (auto posted = postPatientPACS(ctx, data, pacs); !posted) {
        logger.error(logline::kPACSPatientNotWritten, "patient_id", patientID, "error", posted.error());
        return fail(posted.error());
    }
    logger.debug(logline::kPACSPatientWritten, "patient_id", patientID);
    // This is the search's answer from before the writes: empty for a new patient, and still the
    // other id after a reconciliation, although the current Patient is now under the order's
    // patient id.
    return foundID;
}

}  // namespace

Result<std::string> handlePatientOperations(const Context& ctx, const ExamOrder& data, const FHIRClient& fhir,
                                            const PACSClient& pacs) {
    // A fault escaping a step must fail the order: reporting success here
    // would let a ServiceRequest be written for a patient never synchronised.
    std::string fault;
    // Both handlers only store the text, so a standard exception and any other thrown object end
    // in the same log line and the same error below.
    try {
        return runPatientOperations(ctx, data, fhir, pacs);
    } catch (const std::exception& e) {
        fault = e.what();
    } catch (...) {
        fault = "unknown exception";
    }
    fhir.logger().error(logline::kPatientSyncFaulted, "patient_id", data.patientID, "panic", fault);
    return fail(fmt::format("unexpected fault in patient synchronization: {}", fault));
}

}  // namespace tavrin::dispatcher
