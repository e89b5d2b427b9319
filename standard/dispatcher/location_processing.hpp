#pragma once

// Processing of one examLocation row: claim it, read it, publish it as a FHIR
// Location, and record the outcome (if_flag 1, result 1 written or 2 failed).

#include <memory>
#include <string>

#include "common/context.hpp"
#include "common/db/pg_pool.hpp"
#include "common/error.hpp"
#include "common/log/logger.hpp"

namespace tavrin::dispatcher {

// No error when the Location was written or another worker holds the row;
// otherwise the error of the claim, the read or the write. It catches no
// faults of its own: the caller's per-row guard does.
Result<void> processExamLocationByID(const Context& ctx, const std::shared_ptr<db::PgPool>& pool,
                                     const std::string& id, const std::string& fhirURL, const std::string& schema,
                                     const log::Logger& logger);

}  // namespace tavrin::dispatcher
