#pragma once

// Processing of one examLocation row: claim it, read it, publish it as a FHIR
// Location, and record the outcome (if_flag 1, result 1 written or 2 failed).

#include <functional>
#include <string>

#include "common/context.hpp"
#include "common/error.hpp"
#include "common/log/logger.hpp"
#include "standard/dispatcher/fhir_client.hpp"
#include "standard/dispatcher/work_tables.hpp"

namespace tavrin::dispatcher {

class LocationProcessor {
public:
    // How the calling path reports a fault that escaped the processing of
    // one of its rows; given the fault's description.
    using FaultReport = std::function<void(const std::string& fault)>;

    // `fhir` must outlive the processor.
    LocationProcessor(const FHIRClient& fhir, log::Logger logger);

    // No error when the Location was written or another worker holds the
    // row; otherwise the error of the claim, the read or the write.
    //
    // This is the row's one fault guard: a fault escaping any step from the
    // claim on drops the row this call claimed (it fails itself, or goes back
    // to waiting when the stop cut the work), is reported through `onFault`,
    // and the call returns no error.
    Result<void> processExamLocationByID(const Context& work, WorkTables& tables, const std::string& id,
                                         const FaultReport& onFault) const;

private:
    const FHIRClient* fhir_;
    log::Logger logger_;
};

}  // namespace tavrin::dispatcher
