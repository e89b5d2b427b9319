#pragma once

// Processing of one examOrder row, from claim to outcome, by its order
// control: "NW" creates the ServiceRequest after synchronising the patient,
// "RO" lays the order's members over the existing ServiceRequest after
// synchronising the patient, "CA" revokes the existing ServiceRequest.
//
// Every row claimed here ends with if_flag 1 and result 1 (the FHIR server,
// and for "NW"/"RO" the PACS, took the order) or result 2 (anything else,
// skipped orders and unexpected faults included).

#include <memory>
#include <string>

#include "common/context.hpp"
#include "common/db/claimed_row.hpp"
#include "common/error.hpp"
#include "common/log/logger.hpp"
#include "common/records/exam_order.hpp"
#include "standard/dispatcher/work_tables.hpp"

namespace tavrin::dispatcher {

// Claims, reads and processes the row `id`. Only a failed claim or read is
// returned as an error; every other outcome is recorded in the row. A row
// taken by another worker is left alone. `timeZone` is the raw TIME_ZONE
// setting: the order time is moved by it to UTC (its offset is kept), unless
// it is empty or "0". `ctx` is the context of the work: when the stop cuts
// it, a row that could not be delivered goes back to waiting.
Result<void> processExamOrderByID(const Context& ctx, WorkTables& tables, const std::string& id,
                                  const std::string& fhirURL, const std::string& dcm4cheeURL,
                                  const std::string& timeZone, const log::Logger& logger);

// The three order controls. Each writes the row's outcome itself and catches
// any fault escaping its steps (the row then fails).
void processNewOrder(const Context& ctx, db::ClaimedRow& row, const ExamOrder& data, const std::string& fhirURL,
                     const std::string& dcm4cheeURL, const log::Logger& logger);
void processReplaceOrder(const Context& ctx, db::ClaimedRow& row, const ExamOrder& data, const std::string& fhirURL,
                         const std::string& dcm4cheeURL, const log::Logger& logger);
void processCancelOrder(const Context& ctx, db::ClaimedRow& row, const ExamOrder& data, const std::string& fhirURL,
                        const log::Logger& logger);

}  // namespace tavrin::dispatcher
