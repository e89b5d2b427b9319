#include "admin/failed_rows.hpp"

#include <fmt/format.h>

#include "admin/sql_text.hpp"
#include "admin/text_table.hpp"
#include "common/db/pg_values.hpp"

namespace tavrin::admin {

namespace {

// Error texts may span lines; a table cell may not.
std::string oneLine(std::string text) {
    for (char& c : text) {
        if (c == '\n' || c == '\r' || c == '\t') c = ' ';
    }
    return text;
}

}  // namespace

namespace {

// The filter's conditions, on the journal's finish time (recorded failures)
// and on create_date (the others), with their parameters. $1 is the number of
// rows each part gives at most, $2 and $3 the page's limit and offset.
struct FailedConditions {
    ParameterList params;
    std::string onFinish;   // for the failures the journal records
    std::string onCreated;  // for the others
    std::string onRow;      // for both
    bool createdRowsMatch = true;
};

FailedConditions failedConditions(const FailedFilter& filter) {
    FailedConditions c;
    c.params.add(std::to_string(filter.limit + filter.offset));
    c.params.add(std::to_string(filter.limit));
    c.params.add(std::to_string(filter.offset));
    if (filter.since) {
        const std::string at = sinceExpression(*filter.since, c.params.next());
        c.params.add(sinceParameter(*filter.since));
        c.onFinish += " AND j.finished_at >= " + at;
        c.onCreated += " AND w.create_date >= " + at;
    }
    if (filter.until) {
        const std::string at = sinceExpression(*filter.until, c.params.next());
        c.params.add(sinceParameter(*filter.until));
        c.onFinish += " AND j.finished_at < " + at;
        c.onCreated += " AND w.create_date < " + at;
    }
    if (filter.accession) c.onRow += " AND w.accession_number = " + c.params.add(*filter.accession);
    if (filter.errorText) {
        // As a CASE, for the reason recordedFailuresSQL gives.
        c.onFinish +=
            " AND CASE WHEN j.error ILIKE " + c.params.add(containsPattern(*filter.errorText)) + " THEN true END";
        // A failure the journal does not record has no error text.
        c.createdRowsMatch = false;
    }
    return c;
}

// The failures of `table` the journal records, walked newest first on
// row_journal_failed_newest. The test of the work row's result is written as
// a CASE, whose selectivity the planner does not guess from the column's
// statistics: it cannot know that a journaled failure is nearly always a
// failed row, and expecting few would make it read and sort every failure
// instead of walking the index and stopping at the page's end.
std::string recordedFailuresSQL(const std::string& schema, const std::string& table, const FailedConditions& c) {
    return fmt::format(
        "(SELECT '{table}'::text AS work_table, w.id, {accession} AS accession_number, w.issuer, j.claims,"
        " j.finished_at, w.create_date, j.error, j.finished_at AS at"
        " FROM {journal} j JOIN {work} w ON w.id = j.row_id"
        " WHERE j.work_table = '{table}' AND j.result = 2 AND j.finished_at IS NOT NULL"
        " AND CASE WHEN {failed} THEN true END{onFinish}{onRow}"
        " ORDER BY j.finished_at DESC, j.row_id DESC LIMIT $1::bigint)",
        fmt::arg("table", table), fmt::arg("accession", accessionColumn(table)),
        fmt::arg("journal", qualified(schema, "row_journal")), fmt::arg("work", qualified(schema, table)),
        fmt::arg("failed", resultIs(db::RowResult::Failed)), fmt::arg("onFinish", c.onFinish),
        fmt::arg("onRow", c.onRow));
}

// The other failed rows of `table`, newest first by create_date on
// <table>_failed_created, from the bound on: none older than the last
// recorded failure the page could show can make it onto the page.
std::string unrecordedFailuresSQL(const std::string& schema, const std::string& table, const FailedConditions& c) {
    return fmt::format(
        "(SELECT '{table}'::text, w.id, {accession}, w.issuer, coalesce(j.claims, 0), NULL::timestamptz,"
        " w.create_date, j.error, w.create_date"
        " FROM {from}"
        " WHERE {failed} AND NOT coalesce(j.result = 2 AND j.finished_at IS NOT NULL, false)"
        " AND w.create_date >= (SELECT t FROM bound){onCreated}{onRow}"
        " ORDER BY w.create_date DESC, w.id DESC LIMIT $1::bigint)",
        fmt::arg("table", table), fmt::arg("accession", accessionColumn(table)),
        fmt::arg("from", journalJoin(schema, table)), fmt::arg("failed", resultIs(db::RowResult::Failed)),
        fmt::arg("onCreated", c.onCreated), fmt::arg("onRow", c.onRow));
}

FailedRow failedRowAt(const db::QueryResult& r, int i) {
    FailedRow row;
    row.table = std::string(r.text(i, 0));
    row.id = db::readInt64(r.text(i, 1)).value_or(0);
    row.accessionNumber = r.value(i, 2);
    row.issuer = r.value(i, 3);
    row.claims = db::readInt64(r.text(i, 4)).value_or(0);
    row.finishedAt = localTime(r.value(i, 5));
    row.createDate = localTime(r.value(i, 6)).value_or("");
    row.error = r.value(i, 7);
    return row;
}

}  // namespace

// Two walks per table merged: the failures the journal records, and the
// other failed rows, each on an index in the order of the list, so that a
// page costs about its own length (plus its offset), however many rows
// failed before.
Result<std::vector<FailedRow>> readFailedRows(AdminDatabase& db, const FailedFilter& filter) {
    if (filter.limit <= 0 || filter.offset < 0) return std::vector<FailedRow>{};
    const FailedConditions c = failedConditions(filter);
    std::vector<std::string> recorded, unrecorded;
    for (const char* table : kWorkTables) {
        if (filter.table && *filter.table != table) continue;
        if (filter.accession && !hasAccessionNumber(table)) continue;
        recorded.push_back(recordedFailuresSQL(db.schema(), table, c));
        if (c.createdRowsMatch) unrecorded.push_back(unrecordedFailuresSQL(db.schema(), table, c));
    }
    if (recorded.empty()) return std::vector<FailedRow>{};
    const std::string sql = fmt::format(
        "WITH recorded AS ({recorded}),"
        " bound AS (SELECT coalesce((SELECT at FROM recorded ORDER BY at DESC LIMIT 1 OFFSET $1::bigint - 1),"
        " '-infinity'::timestamptz) AS t)"
        " SELECT work_table, id, accession_number, issuer, claims, finished_at, create_date, error"
        " FROM (SELECT * FROM recorded{unrecorded}) f"
        " ORDER BY at DESC, id DESC, work_table LIMIT $2::bigint OFFSET $3::bigint",
        fmt::arg("recorded", fmt::join(recorded, " UNION ALL ")),
        fmt::arg("unrecorded",
                 unrecorded.empty() ? "" : " UNION ALL " + fmt::format("{}", fmt::join(unrecorded, " UNION ALL "))));
    auto r = db.exec(sql, c.params.values());
    if (!r) return fail(wrap("reading the failed rows", r.error()));
    std::vector<FailedRow> rows;
    for (int i = 0; i < r->rows(); ++i) rows.push_back(failedRowAt(*r, i));
    return rows;
}

Result<std::vector<FailedRow>> readFailedRows(AdminDatabase& db, const Command& cmd) {
    FailedFilter filter;
    filter.table = cmd.table;
    filter.since = cmd.since;
    filter.limit = cmd.limit;
    return readFailedRows(db, filter);
}

nlohmann::ordered_json failedJSON(const std::vector<FailedRow>& rows) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& row : rows) {
        list.push_back({{"table", row.table},
                        {"id", row.id},
                        {"accession_number", orNull(row.accessionNumber)},
                        {"issuer", orNull(row.issuer)},
                        {"claims", row.claims},
                        {"finished_at", orNull(row.finishedAt)},
                        {"create_date", row.createDate},
                        {"error", orNull(row.error)}});
    }
    return {{"failed", std::move(list)}};
}

std::string failedText(const std::vector<FailedRow>& rows) {
    if (rows.empty()) return "no failed rows\n";
    std::vector<std::vector<std::string>> lines;
    for (const auto& row : rows) {
        // Without a journal entry the row's create_date is all there is.
        const std::string when = row.finishedAt ? *row.finishedAt : row.createDate + " (created)";
        lines.push_back({row.table, std::to_string(row.id), row.accessionNumber.value_or("-"), row.issuer.value_or("-"),
                         std::to_string(row.claims), when, oneLine(row.error.value_or("-"))});
    }
    return renderTable({"TABLE", "ID", "ACCESSION", "ISSUER", "CLAIMS", "FINISHED", "ERROR"}, lines);
}

}  // namespace tavrin::admin
