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
#include "common/db/pg_connection.hpp"
#include "common/db/pg_values.hpp"

namespace tavrin::admin {

// "<schema>.<table>"; both are plain names checked before.
std::string qualified(std::string_view schema, std::string_view table);

// The join of work table `table` (alias w) with its journal entries (alias j).
std::string journalJoin(std::string_view schema, std::string_view table);

// The accession number of a work row (alias w) of `table`, or a NULL text
// for a table without one.
std::string accessionColumn(std::string_view table);

// An SQL expression for the instant `since` names, using parameter $<param>
// (whose value is sinceParameter(since)).
std::string sinceExpression(const TimeArgument& since, int param);
std::string sinceParameter(const TimeArgument& since);

// The parameters of a statement being written: add() keeps a value and
// gives its placeholder ("$3").
class ParameterList {
public:
    std::string add(std::string value);
    // The number the next add() will give.
    int next() const { return static_cast<int>(values_.size()) + 1; }
    const db::Params& values() const { return values_; }

private:
    db::Params values_;
};

// A LIKE pattern matching any text that holds `literal`, with the pattern's
// own signs (%, _ and the escape \) in it taken literally.
std::string containsPattern(std::string_view literal);

// The seconds of a duration as a parameter value.
std::string secondsParameter(std::int64_t seconds);

// The condition that a work row (alias w) recorded `result`.
std::string resultIs(db::RowResult result);

// PostgreSQL array literals of ids and of texts, for "= ANY($n::bigint[])".
std::string bigintArray(const std::vector<std::int64_t>& values);
using db::textArray;

// When a row was claimed, for the stuck test (see docs/admin.md): the
// journal's claim time, or the row's create_date when it has no entry.
inline constexpr const char* kClaimedSince = "coalesce(j.claimed_at, w.create_date)";
// When a row's last outcome was written, with the same fallback.
inline constexpr const char* kFinishedAt = "coalesce(j.finished_at, w.create_date)";
// A row taken and not finished.
inline constexpr const char* kClaimed = "(w.if_flag = 1 AND w.result = 0 AND j.finished_at IS NULL)";

// A work row's state (alias w, its journal entry j) as docs/admin.md names them: waiting, stuck, claimed,
// done, failed or skipped. Parameter $<stuckParam> is the stuck threshold in seconds.
std::string rowStateExpression(int stuckParam);

// The start of today in the database session's zone.
inline constexpr const char* kStartOfToday = "date_trunc('day', now())";

}  // namespace tavrin::admin
