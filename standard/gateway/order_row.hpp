#pragma once

// The examOrder row that an HIS order becomes: which request member fills
// which column, the longest text each may hold, and the defaults.

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tavrin::gateway {

struct OrderColumn {
    std::string_view member;  // name in the HIS request, matched exactly
    std::string_view column;  // name of the stored column
    std::size_t maxLength;    // in code points, for text values; 0 = no limit
};

inline constexpr std::array<OrderColumn, 33> kOrderColumns{{
    {"PatientID", "patient_id", 256},
    {"PatientName", "patient_name", 900},
    {"PatientSex", "patient_sex", 0},
    {"PatientBirthday", "patient_birthday", 0},
    {"PatientWeight", "patient_weight", 10},
    {"PatientClass", "patient_class", 0},
    {"Insurance", "insurance", 900},
    {"Ward", "ward", 900},
    {"AttendingDoctor", "attending_doctor", 900},
    {"ReferringDoctor", "referring_doctor", 900},
    {"OrderControl", "order_control", 0},
    {"OrderDepartment", "order_department", 900},
    {"AccessionNumber", "accession_number", 16},
    {"StudyCode", "study_code", 900},
    {"StudyName", "study_name", 900},
    {"OrderDatetime", "order_datetime", 0},
    {"ScheduledDatetime", "scheduled_datetime", 0},
    {"ClinicComments", "clinic_comments", 900},
    {"SicknessName", "sickness_name", 900},
    {"ReasonForStudy", "reason_for_study", 900},
    {"BodyPart", "body_part", 900},
    {"OrderingDoctor", "ordering_doctor", 900},
    {"ExamRoom", "exam_room", 900},
    {"Modality", "modality", 16},
    {"OperatorName", "operator_name", 900},
    {"ExamUrgent", "exam_urgent", 0},
    {"Issuer", "issuer", 0},
    {"IfFlag", "if_flag", 0},
    {"Result", "result", 0},
    {"UrlLink", "urllink", 900},
    {"UrlLink2", "urllink2", 900},
    {"Field1", "field1", 900},
    {"Field2", "field2", 900},
}};

// The row of a validated order as the JSON object sent to PostgREST and
// logged: every column present, in ascending order of name, values as the
// HIS sent them (members not in kOrderColumns are dropped), "exam_urgent" as
// the number 0 or 1, and where a value is null the defaults "issuer" "H",
// "order_datetime" `nowLocalWallClock`, "if_flag" 0 and "result" 0. Written
// straight as text: the same bytes encodeJSON gives for that object.
std::string encodeOrderRow(const nlohmann::json& request, std::string_view nowLocalWallClock);

// The current time in the process's zone as "YYYY-MM-DD HH:MM:SS".
std::string localWallClockNow();

}  // namespace tavrin::gateway
