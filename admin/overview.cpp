/*
 * Gathers the console's overview through three reads in turn on one AdminDatabase: table status,
 * the last day's outcomes and the newest failures. Each result is moved into one Overview, and the
 * first error ends the whole read, so no half-filled Overview is returned. No transaction is
 * opened here, so the parts can differ slightly when services write in between.
 */
#include "admin/overview.hpp"

#include <fmt/format.h>

#include "admin/sql_text.hpp"
#include "admin/text_table.hpp"
#include "common/db/pg_values.hpp"

namespace tavrin::admin {

// One grouped range scan of the journal's finish times (row_journal_finished),
// joined to the 24 hours so that an hour without outcomes shows zeros. Hours
// are those of the session's zone.
Result<std::vector<HourCount>> readLastDay(AdminDatabase& db) {
    // Both ends of the series are cut to the hour: at 14:20 it runs from 15:00 yesterday to 14:00
    // today, 24 rows.
    const std::string sql = fmt::format(
        "WITH counts AS (SELECT date_trunc('hour', finished_at) AS hour,"
        " count(*) FILTER (WHERE result = 1) AS delivered, count(*) FILTER (WHERE result = 2) AS failed"
        " FROM {journal} WHERE finished_at >= date_trunc('hour', now()) - interval '23 hours' GROUP BY 1)"
        " SELECT h.hour, coalesce(c.delivered, 0), coalesce(c.failed, 0)"
        " FROM generate_series(date_trunc('hour', now()) - interval '23 hours', date_trunc('hour', now()),"
        " interval '1 hour') AS h(hour) LEFT JOIN counts c ON c.hour = h.hour ORDER BY h.hour",
        fmt::arg("journal", qualified(db.schema(), "row_journal")));
    auto r = db.exec(sql);
    if (!r) return fail(wrap("reading the last day's outcomes", r.error()));
    std::vector<HourCount> hours;
    for (int i = 0; i < r->rows(); ++i) {
        // Text that does not parse gives an empty hour or a zero count, not a failed read.
        hours.push_back({localTime(r->value(i, 0)).value_or(""), db::readInt64(r->text(i, 1)).value_or(0),
                         db::readInt64(r->text(i, 2)).value_or(0)});
    }
    return hours;
}

Result<Overview> readOverview(AdminDatabase& db, std::chrono::seconds stuckAfter) {
    Overview overview;
    auto tables = readStatus(db, stuckAfter);
    if (!tables) return fail(tables.error());
    overview.tables = std::move(*tables);
    auto hours = readLastDay(db);
    if (!hours) return fail(hours.error());
    overview.lastDay = std::move(*hours);
    FailedFilter newest;
    newest.limit = kNewestFailures;
    auto failures = readFailedRows(db, newest);
    if (!failures) return fail(failures.error());
    overview.newestFailures = std::move(*failures);
    return overview;
}

}  // namespace tavrin::admin
