#pragma once

// One row of the examOrder work table. Optional fields are NULL in the
// database and null in JSON; each field's column has the name given beside
// it. Both services use this record: the dispatcher reads every column but
// fhir_id, the sync service only some.

#include <cstdint>
#include <optional>
#include <string>

#include "common/time/zoned_time.hpp"

namespace tavrin {

struct ExamOrder {
    std::int64_t ID = 0;                           // id
    std::optional<ZonedTime> CreateDate;           // create_date
    std::optional<std::string> FHIRID;             // fhir_id
    std::string PatientID;                         // patient_id
    std::optional<std::string> PatientName;        // patient_name
    std::optional<std::string> PatientSex;         // patient_sex
    std::optional<ZonedTime> PatientBirthday;      // patient_birthday
    std::optional<std::string> PatientWeight;      // patient_weight
    std::optional<std::string> PatientClass;       // patient_class
    std::optional<std::string> Ward;               // ward
    std::optional<std::string> AttendingDoctor;    // attending_doctor
    std::optional<std::string> ReferringDoctor;    // referring_doctor
    std::string OrderControl;                      // order_control
    std::optional<std::string> OrderDepartment;    // order_department
    std::optional<std::string> AccessionNumber;    // accession_number
    std::optional<std::string> StudyCode;          // study_code
    std::optional<std::string> StudyName;          // study_name
    std::optional<ZonedTime> OrderDatetime;        // order_datetime
    std::optional<ZonedTime> ScheduledDatetime;    // scheduled_datetime
    std::optional<std::string> ClinicComments;     // clinic_comments
    std::optional<std::string> SicknessName;       // sickness_name
    std::optional<std::string> ReasonForStudy;     // reason_for_study
    std::optional<std::string> BodyPart;           // body_part
    std::optional<std::string> OrderingDoctor;     // ordering_doctor
    std::optional<std::string> ExamRoom;           // exam_room
    std::string Modality;                          // modality
    std::optional<std::string> OperatorName;       // operator_name
    std::optional<std::string> Insurance;          // insurance
    std::optional<std::int16_t> ExamUrgent;        // exam_urgent
    std::optional<std::string> Issuer;             // issuer
    std::optional<std::int64_t> IfFlag;            // if_flag
    std::optional<std::int64_t> Result;            // result
    std::optional<std::string> URLLink;            // urllink
    std::optional<std::string> URLLink2;           // urllink2
    std::optional<std::string> Field1;             // field1
    std::optional<std::string> Field2;             // field2
};

}  // namespace tavrin
