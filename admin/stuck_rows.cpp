/*
 * Lists rows that were claimed longer ago than a threshold and have not finished. readStuckRows
 * turns the filter into SQL conditions and numbered parameters, has stuckSQL write one subquery
 * per chosen work table, and runs them as one UNION ALL statement. The subqueries share the same
 * parameters, so the order in which values are added must agree with the numbers written into the
 * text.
 */
#include "admin/stuck_rows.hpp"

#include <fmt/format.h>

#include "admin/sql_text.hpp"
#include "admin/text_table.hpp"
#include "common/db/pg_values.hpp"

namespace tavrin::admin {

namespace {

// The stuck rows of one table. The candidates are the rows taken without an
// outcome, less those whose journal entry says they were finished without one
// (taken from the journal's index, without reading those rows).
std::string stuckSQL(const std::string& schema, const std::string& table, const std::string& conditions) {
    // The id array only narrows the candidates; kClaimed still has to be tested, because EXCEPT
    // removes just the entries finished with result 0. With a threshold of 900 seconds, a claim 20
    // minutes old passes and one 10 minutes old does not.
    return fmt::format(
        "(SELECT '{table}'::text AS work_table, w.id, {accession} AS accession_number, w.issuer,"
        " coalesce(j.claims, 0) AS claims, {claimedSince} AS since"
        " FROM {work} w LEFT JOIN {journal} j ON j.work_table = '{table}' AND j.row_id = w.id"
        " WHERE w.id = ANY(ARRAY(SELECT id FROM {work} WHERE if_flag = 1 AND result = 0"
        " EXCEPT SELECT row_id FROM {journal} WHERE work_table = '{table}' AND result = 0 AND finished_at IS NOT NULL))"
        " AND {claimed} AND {claimedSince} < now() - make_interval(secs => $1::float8){conditions})",
        fmt::arg("table", table), fmt::arg("accession", accessionColumn(table)),
        fmt::arg("claimedSince", kClaimedSince), fmt::arg("claimed", kClaimed),
        fmt::arg("work", qualified(schema, table)), fmt::arg("journal", qualified(schema, "row_journal")),
        fmt::arg("conditions", conditions));
}

}  // namespace

Result<std::vector<StuckRow>> readStuckRows(AdminDatabase& db, const FailedFilter& filter,
                                            std::chrono::seconds stuckAfter, std::int64_t limit) {
    if (filter.errorText) return std::vector<StuckRow>{};
    ParameterList params;
    // These two go first because stuckSQL has $1 written into it and the outer LIMIT has $2.
    params.add(secondsParameter(stuckAfter.count()));
    params.add(std::to_string(limit));
    std::string conditions;
    if (filter.since) {
        // next() has to be read before add(), which moves it on. With both times given, since is
        // $3 and until $4; with until alone, until is $3. The range includes since and excludes
        // until.
        conditions += fmt::format(" AND {} >= {}", kClaimedSince, sinceExpression(*filter.since, params.next()));
        params.add(sinceParameter(*filter.since));
    }
    if (filter.until) {
        conditions += fmt::format(" AND {} < {}", kClaimedSince, sinceExpression(*filter.until, params.next()));
        params.add(sinceParameter(*filter.until));
    }
    std::string onAccession;
    if (filter.accession) onAccession = " AND w.accession_number = " + params.add(*filter.accession);
    std::vector<std::string> parts;
    for (const char* table : kWorkTables) {
        if (filter.table && *filter.table != table) continue;
        // A table without accession numbers can't match the filter, and naming the column there
        // would make the whole statement fail.
        if (filter.accession && !hasAccessionNumber(table)) continue;
        parts.push_back(stuckSQL(db.schema(), table, conditions + (hasAccessionNumber(table) ? onAccession : "")));
    }
    // Nothing is left when the filter names an unknown table, or an accession number together with
    // a table that has none. An empty FROM () would not be valid SQL.
    if (parts.empty()) return std::vector<StuckRow>{};
    auto r = db.exec(fmt::format("SELECT * FROM ({}) s ORDER BY since, id, work_table LIMIT $2::bigint",
                                 fmt::join(parts, " UNION ALL ")),
                     params.values());
    if (!r) return fail(wrap("reading the stuck rows", r.error()));
    std::vector<StuckRow> rows;
    for (int i = 0; i < r->rows(); ++i) {
        rows.push_back({std::string(r->text(i, 0)), db::readInt64(r->text(i, 1)).value_or(0), r->value(i, 2),
                        r->value(i, 3), db::readInt64(r->text(i, 4)).value_or(0),
                        localTime(r->value(i, 5)).value_or("")});
    }
    return rows;
}

}  // namespace tavrin::admin
