#pragma once

// The dispatcher's access to the examOrder and examLocation work tables: read
// one row, claim it, and record its outcome.
//
// A row is claimed by one conditional update from if_flag 0 to 1; the
// database lets exactly one of several concurrent claimants change the row,
// across tasks, pools and program instances. Every path calls claim, then (if
// claimed) fetch, process, and finally the outcome write (if_flag 1, result 1
// delivered or 2 failed). Nothing ever sets a row back to waiting.
//
// The fetches name the tables with the configured schema in front; the claims
// and outcome writes name them bare, so the schema must be on the search path
// of the pool's connections (see docs/database.md).
//
// Ids travel as the decimal text of the row id and are passed to the database
// as text; an id that is not a number makes the statement fail. Each
// statement runs under 3 seconds derived from the caller's context.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "common/context.hpp"
#include "common/db/pg_pool.hpp"
#include "common/error.hpp"
#include "common/log/logger.hpp"
#include "common/records/exam_order.hpp"
#include "standard/dispatcher/exam_location.hpp"

namespace tavrin::dispatcher {

inline constexpr std::chrono::seconds kStatementTimeout{3};

// The order row `id`, every column but fhir_id. A missing row, or NULL in
// patient_id, order_control or modality, fails ("fetchExamOrder failed: …").
Result<ExamOrder> fetchExamOrder(const Context& ctx, const std::shared_ptr<db::PgPool>& pool, const std::string& id,
                                 const std::string& schema, const log::Logger& logger);

// The location row `id` without its protocol columns. A missing row, or NULL
// in id_location, location_name or active, fails ("fetchExamLocation failed: …").
Result<ExamLocation> fetchExamLocation(const Context& ctx, const std::shared_ptr<db::PgPool>& pool,
                                       const std::string& id, const std::string& schema, const log::Logger& logger);

// True only for the caller that moved the row from if_flag 0 to 1; false
// without error when the row is taken, absent, or its if_flag is anything
// else. A failed statement is returned and leaves the row untouched.
Result<bool> claimExamOrderForProcessing(const Context& ctx, const std::shared_ptr<db::PgPool>& pool,
                                         const std::string& id, const log::Logger& logger);
Result<bool> claimExamLocationForProcessing(const Context& ctx, const std::shared_ptr<db::PgPool>& pool,
                                            const std::string& id, const log::Logger& logger);

// Writes both protocol columns, whatever the row holds. A failure is logged,
// not returned: the row then stays claimed with its earlier result.
void updateExamOrderResult(const Context& ctx, const std::shared_ptr<db::PgPool>& pool, const std::string& id,
                           std::int64_t ifFlag, std::int64_t result, const log::Logger& logger);
void updateExamLocationResult(const Context& ctx, const std::shared_ptr<db::PgPool>& pool, const std::string& id,
                              std::int64_t ifFlag, std::int64_t result, const log::Logger& logger);

}  // namespace tavrin::dispatcher
