#pragma once

// The HIS's own order of an exam (order control "NW" or "RO") in the
// middleware database: it carries the HIS keys that both HIS writers need.

#include <optional>
#include <string>

#include "common/context.hpp"
#include "common/error.hpp"
#include "common/records/exam_order.hpp"
#include "custom/sync/middleware_database.hpp"

namespace tavrin::custom {

// The first such order of `accessionNumber` (lowest id), with Field1 (the
// care episode, no_rawat), Field2 (the request number, noorder) and
// StudyCode filled; "no rows in result set" when there is none. A null
// accession number matches no order.
Result<ExamOrder> fetchStudyOrder(const Context& ctx, const MiddlewareDatabase& middleware,
                                  const std::optional<std::string>& accessionNumber);

}  // namespace tavrin::custom
