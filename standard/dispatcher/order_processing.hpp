#pragma once

// Processing of one examOrder row, from claim to outcome, by its order
// control: "NW" creates the ServiceRequest after synchronising the patient,
// "RO" lays the order's members over the existing ServiceRequest after
// synchronising the patient, "CA" revokes the existing ServiceRequest.
//
// Every row claimed here ends with if_flag 1 and result 1 (the FHIR server,
// and for "NW"/"RO" the PACS, took the order) or result 2 (anything else,
// skipped orders and unexpected faults included).

#include <string>

#include "common/context.hpp"
#include "common/error.hpp"
#include "common/log/logger.hpp"
#include "standard/dispatcher/fhir_client.hpp"
#include "standard/dispatcher/work_tables.hpp"

namespace tavrin::dispatcher {

class OrderProcessor {
public:
    // `fhir` and `pacs` must outlive the processor. `timeZone` is the raw
    // TIME_ZONE setting: the order time is moved by it to UTC (its offset is
    // kept), unless it is empty or "0".
    OrderProcessor(const FHIRClient& fhir, const PACSClient& pacs, std::string timeZone, log::Logger logger);

    // Claims, reads and processes the row `id` of `tables` (the calling
    // path's view). Only a failed claim or read is returned as an error; every
    // other outcome is recorded in the row. A row taken by another worker is
    // left alone. `work` is the context of the work: when the stop cuts it, a
    // row that could not be delivered goes back to waiting.
    //
    // This is the row's one fault guard: a fault escaping any step from the
    // claim on is logged ("❌ Recovered from panic in processExamOrderByID",
    // or the order control's own line once the control runs) with "id" and
    // "panic", the row this call claimed fails (a row another worker holds
    // is left to that worker), and the call returns no error.
    Result<void> processExamOrderByID(const Context& work, WorkTables& tables, const std::string& id) const;

private:
    // A claimed row whose read failed: logged, failed (or given back when the
    // database went away) and settled; returns the read's error.
    Result<void> giveUpUnread(ClaimedRead<ExamOrder>& row, const std::string& id) const;

    const FHIRClient* fhir_;
    const PACSClient* pacs_;
    std::string timeZone_;
    log::Logger logger_;
};

}  // namespace tavrin::dispatcher
