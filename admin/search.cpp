/*
 * Looks up one exact term in several work tables with a single UNION ALL statement and turns the
 * result into hits. searchRows builds one subquery per kSearchParts entry, sorts their union
 * newest first and binds the stuck threshold, the term and the limit once for all subqueries. The
 * database works out each row's state as it answers, so the state depends on the threshold passed
 * in.
 */
#include "admin/search.hpp"

#include <fmt/format.h>

#include "admin/sql_text.hpp"
#include "admin/text_table.hpp"
#include "common/db/pg_values.hpp"

namespace tavrin::admin {

namespace {

// One table's part of the search: $1 the stuck threshold, $2 the term, $3
// the limit. Each finds its rows on an index (examorder_accession,
// examorder_patient, examreport_accession; examlocation is small).
struct SearchPart {
    const char* table;
    // SQL text for the select list. A column the table lacks is given as NULL::text, so that the
    // UNION ALL branches agree in number and type of columns.
    const char* accession;
    const char* patientID;
    const char* patientName;
    const char* match;
};

constexpr SearchPart kSearchParts[] = {
    {"examorder", "w.accession_number", "w.patient_id", "w.patient_name",
     "(w.accession_number = $2 OR w.patient_id = $2)"},
    {"examreport", "w.accession_number", "NULL::text", "NULL::text", "w.accession_number = $2"},
    {"examlocation", "NULL::text", "NULL::text", "NULL::text", "w.id_location = $2"},
};

// Sorting and limiting inside each part loses nothing, since a row among the newest N overall is
// also among the newest N of its own table. With a limit of 20, the outer sort gets at most 60
// rows from the three parts.
std::string searchPartSQL(const std::string& schema, const SearchPart& part) {
    return fmt::format(
        "(SELECT '{table}'::text AS work_table, w.id, {accession} AS accession_number, {patientID} AS patient_id,"
        " {patientName} AS patient_name, {state} AS state, w.create_date FROM {from} WHERE {match}"
        " ORDER BY w.create_date DESC, w.id DESC LIMIT $3::bigint)",
        fmt::arg("table", part.table), fmt::arg("accession", part.accession), fmt::arg("patientID", part.patientID),
        fmt::arg("patientName", part.patientName), fmt::arg("state", rowStateExpression(1)),
        fmt::arg("from", journalJoin(schema, part.table)), fmt::arg("match", part.match));
}

}  // namespace

Result<std::vector<SearchHit>> searchRows(AdminDatabase& db, std::string_view term, std::int64_t limit,
                                          std::chrono::seconds stuckAfter) {
    if (term.empty() || limit <= 0) return std::vector<SearchHit>{};
    std::vector<std::string> parts;
    for (const auto& part : kSearchParts) parts.push_back(searchPartSQL(db.schema(), part));
    const std::string sql = fmt::format(
        "SELECT work_table, id, accession_number, patient_id, patient_name, state, create_date FROM ({}) s"
        " ORDER BY create_date DESC, id DESC, work_table LIMIT $3::bigint",
        fmt::join(parts, " UNION ALL "));
    // The order is fixed by the placeholders: rowStateExpression(1) reads $1, the match conditions
    // $2, and both the inner and outer LIMIT $3.
    auto r = db.exec(sql, {secondsParameter(stuckAfter.count()), std::string(term), std::to_string(limit)});
    if (!r) return fail(wrap("searching the work tables", r.error()));
    std::vector<SearchHit> hits;
    for (int i = 0; i < r->rows(); ++i) {
        hits.push_back({std::string(r->text(i, 0)), db::readInt64(r->text(i, 1)).value_or(0), r->value(i, 2),
                        r->value(i, 3), r->value(i, 4), std::string(r->text(i, 5)),
                        localTime(r->value(i, 6)).value_or("")});
    }
    return hits;
}

}  // namespace tavrin::admin
