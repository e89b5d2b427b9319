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
    std::int64_t id = 0;                         // id
    std::optional<ZonedTime> createDate;         // create_date
    std::optional<std::string> fhirID;           // fhir_id
    std::string patientID;                       // patient_id
    std::optional<std::string> patientName;      // patient_name
    std::optional<std::string> patientSex;       // patient_sex
    std::optional<ZonedTime> patientBirthday;    // patient_birthday
    std::optional<std::string> patientWeight;    // patient_weight
    std::optional<std::string> patientClass;     // patient_class
    std::optional<std::string> ward;             // ward
    std::optional<std::string> attendingDoctor;  // attending_doctor
    std::optional<std::string> referringDoctor;  // referring_doctor
    std::string orderControl;                    // order_control
    std::optional<std::string> orderDepartment;  // order_department
    std::optional<std::string> accessionNumber;  // accession_number
    std::optional<std::string> studyCode;        // study_code
    std::optional<std::string> studyName;        // study_name
    std::optional<ZonedTime> orderDatetime;      // order_datetime
    std::optional<ZonedTime> scheduledDatetime;  // scheduled_datetime
    std::optional<std::string> clinicComments;   // clinic_comments
    std::optional<std::string> sicknessName;     // sickness_name
    std::optional<std::string> reasonForStudy;   // reason_for_study
    std::optional<std::string> bodyPart;         // body_part
    std::optional<std::string> orderingDoctor;   // ordering_doctor
    std::optional<std::string> examRoom;         // exam_room
    std::string modality;                        // modality
    std::optional<std::string> operatorName;     // operator_name
    std::optional<std::string> insurance;        // insurance
    std::optional<std::int16_t> examUrgent;      // exam_urgent
    std::optional<std::string> issuer;           // issuer
    std::optional<std::int64_t> ifFlag;          // if_flag
    std::optional<std::int64_t> result;          // result
    std::optional<std::string> urlLink;          // urllink
    std::optional<std::string> urlLink2;         // urllink2
    std::optional<std::string> field1;           // field1
    std::optional<std::string> field2;           // field2
};

}  // namespace tavrin
