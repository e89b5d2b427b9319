#pragma once

// Processing of one examLocation row: claim it, read it, publish it as a FHIR
// Location, and record the outcome (if_flag 1, result 1 written or 2 failed).

#include <string>

#include "common/context.hpp"
#include "common/error.hpp"
#include "common/log/logger.hpp"
#include "standard/dispatcher/work_tables.hpp"

namespace tavrin::dispatcher {

// No error when the Location was written or another worker holds the row;
// otherwise the error of the claim, the read or the write. It catches no
// faults of its own (the caller's per-row guard does): a claimed row dropped
// by a fault fails itself on its way out.
Result<void> processExamLocationByID(const Context& ctx, WorkTables& tables, const std::string& id,
                                     const std::string& fhirURL, const log::Logger& logger);

}  // namespace tavrin::dispatcher
