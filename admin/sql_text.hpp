#pragma once

// Pieces of the statements tavrinmiddle-admin sends: every table is named
// with its schema (a connection's search path is not relied on), and values
// travel as parameters.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "admin/time_argument.hpp"
#include "common/db/claimed_row.hpp"

namespace tavrin::admin {

// "<schema>.<table>"; both are plain names checked before.
std::string qualified(std::string_view schema, std::string_view table);

// The join of work table `table` (alias w) with its journal entries (alias j).
std::string journalJoin(std::string_view schema, std::string_view table);

// An SQL expression for the instant `since` names, using parameter $<param>
// (whose value is sinceParameter(since)).
std::string sinceExpression(const TimeArgument& since, int param);
std::string sinceParameter(const TimeArgument& since);

// The seconds of a duration as a parameter value.
std::string secondsParameter(std::int64_t seconds);

// The condition that a work row (alias w) recorded `result`.
std::string resultIs(db::RowResult result);

// PostgreSQL array literals of ids and of texts, for "= ANY($n::bigint[])".
std::string bigintArray(const std::vector<std::int64_t>& values);
std::string textArray(const std::vector<std::string>& values);

// When a row was claimed, for the stuck test (see docs/admin.md): the
// journal's claim time, or the row's create_date when it has no entry.
inline constexpr const char* kClaimedSince = "coalesce(j.claimed_at, w.create_date)";
// When a row's last outcome was written, with the same fallback.
inline constexpr const char* kFinishedAt = "coalesce(j.finished_at, w.create_date)";
// A row taken and not finished.
inline constexpr const char* kClaimed = "(w.if_flag = 1 AND w.result = 0 AND j.finished_at IS NULL)";

}  // namespace tavrin::admin
