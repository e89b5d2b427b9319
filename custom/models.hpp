#pragma once

// The rows the sync service works on. An exam order is the shared ExamOrder
// record (common/records/exam_order.hpp), of which the sync cycle fills only
// ID, AccessionNumber, Field1, StudyCode, OrderControl and OrderDatetime.

#include <cstdint>
#include <optional>
#include <string>

#include "common/records/exam_order.hpp"
#include "common/time/zoned_time.hpp"

namespace tavrin::custom {

// One row of examReport as the sync service reads it.
struct ExamReport {
    std::int64_t id = 0;                      // id
    std::string accessionNumber;              // accession_number
    ZonedTime confirmDateTime;                // confirm_date_time
    std::string report;                       // report
    std::optional<std::string> reportStatus;  // report_status
};

}  // namespace tavrin::custom
