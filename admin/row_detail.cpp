#include "admin/row_detail.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "admin/command_line.hpp"
#include "admin/sql_text.hpp"
#include "admin/text_table.hpp"
#include "common/db/pg_values.hpp"

namespace tavrin::admin {

namespace {

// The row's columns in table order (a json value keeps them so), as text.
// json_each_text writes times in ISO form, e.g. "2026-12-16T08:41:07.5+07:00".
Result<std::vector<std::pair<std::string, std::optional<std::string>>>> readFields(AdminDatabase& db,
                                                                                   const std::string& table,
                                                                                   std::int64_t id) {
    auto r = db.exec(fmt::format("SELECT f.key, f.value FROM {} w, json_each_text(row_to_json(w)) WITH ORDINALITY"
                                 " AS f(key, value, n) WHERE w.id = $1::bigint ORDER BY f.n",
                                 qualified(db.schema(), table)),
                     {std::to_string(id)});
    if (!r) return fail(wrap(fmt::format("reading row {} of {}", id, table), r.error()));
    std::vector<std::pair<std::string, std::optional<std::string>>> fields;
    for (int i = 0; i < r->rows(); ++i) fields.emplace_back(std::string(r->text(i, 0)), r->value(i, 1));
    return fields;
}

// What the journal result in `column` says happened.
std::string outcomeName(std::string_view column) {
    return fmt::format("CASE {} WHEN 1 THEN 'delivered' WHEN 2 THEN 'failed' ELSE 'finished without outcome' END",
                       column);
}

// Every event of the row, oldest first: the outcome each requeue replaced and
// the requeue itself, a requeue the journal names that the history lacks (made
// before it was kept), and the journal's claim and outcome. UNION drops an
// outcome seen twice (kept by two requeues with nothing between, or still in
// the journal after the last requeue).
std::string historySQL(const std::string& schema) {
    return fmt::format(
        "SELECT at, what, by, error FROM ("
        "SELECT r.prior_finished_at AS at, 0 AS step, {priorOutcome} AS what, NULL::text AS by, r.prior_error AS error"
        " FROM {requeue} r WHERE r.work_table = $1 AND r.row_id = $2::bigint AND r.prior_finished_at IS NOT NULL"
        " UNION SELECT r.requeued_at, 1, 'requeued', r.requeued_by, NULL FROM {requeue} r"
        " WHERE r.work_table = $1 AND r.row_id = $2::bigint"
        " UNION SELECT j.requeued_at, 1, 'requeued', j.requeued_by, NULL FROM {journal} j"
        " WHERE j.work_table = $1 AND j.row_id = $2::bigint AND j.requeued_at IS NOT NULL AND NOT EXISTS"
        " (SELECT 1 FROM {requeue} r WHERE r.work_table = $1 AND r.row_id = $2::bigint"
        " AND r.requeued_at = j.requeued_at)"
        " UNION SELECT j.claimed_at, 2, 'claimed', NULL, NULL FROM {journal} j"
        " WHERE j.work_table = $1 AND j.row_id = $2::bigint AND j.claimed_at IS NOT NULL"
        " UNION SELECT j.finished_at, 0, {outcome}, NULL, j.error FROM {journal} j"
        " WHERE j.work_table = $1 AND j.row_id = $2::bigint AND j.finished_at IS NOT NULL"
        ") e ORDER BY at, step",
        fmt::arg("priorOutcome", outcomeName("r.prior_result")), fmt::arg("outcome", outcomeName("j.result")),
        fmt::arg("requeue", qualified(schema, "row_requeue")), fmt::arg("journal", qualified(schema, "row_journal")));
}

Result<std::vector<JournalEvent>> readHistory(AdminDatabase& db, const std::string& table, std::int64_t id) {
    auto r = db.exec(historySQL(db.schema()), {table, std::to_string(id)});
    if (!r) return fail(wrap(fmt::format("reading the history of row {} of {}", id, table), r.error()));
    std::vector<JournalEvent> events;
    for (int i = 0; i < r->rows(); ++i) {
        events.push_back(
            {localTime(r->value(i, 0)).value_or(""), std::string(r->text(i, 1)), r->value(i, 2), r->value(i, 3)});
    }
    return events;
}

std::optional<std::string> fieldOf(const RowDetail& row, std::string_view name) {
    const auto found = std::ranges::find_if(row.fields, [&](const auto& f) { return f.first == name; });
    if (found == row.fields.end()) return std::nullopt;
    return found->second;
}

// What a delivered row made, named from its own fields (nothing is asked of
// the peers): the dispatcher's FHIR resources for issuer H rows, the HIS
// records the sync service writes for issuer P rows.
std::vector<std::pair<std::string, std::string>> producedBy(const RowDetail& row) {
    std::vector<std::pair<std::string, std::string>> out;
    if (row.state != "done") return out;
    const bool dispatcher = fieldOf(row, "issuer") == "H";
    auto add = [&](const char* label, const char* field) {
        if (auto value = fieldOf(row, field); value && !value->empty()) out.emplace_back(label, *value);
    };
    if (row.table == "examorder" && dispatcher) {
        add("FHIR ServiceRequest", "accession_number");
        add("FHIR Patient", "patient_id");
    } else if (row.table == "examorder") {
        add("HIS order (accession number)", "accession_number");
    } else if (row.table == "examreport") {
        add("HIS report (accession number)", "accession_number");
    } else if (row.table == "examlocation" && dispatcher) {
        add("FHIR Location", "id_location");
    }
    return out;
}

}  // namespace

Result<std::optional<RowDetail>> readRow(AdminDatabase& db, std::string_view table, std::int64_t id,
                                         std::chrono::seconds stuckAfter) {
    const auto known = std::ranges::find(kWorkTables, table);
    if (known == std::end(kWorkTables)) return std::optional<RowDetail>{};
    RowDetail row;
    row.table = *known;  // from the fixed list, never the caller's text
    row.id = id;
    auto state = db.exec(fmt::format("SELECT {}, coalesce(j.claims, 0) FROM {} WHERE w.id = $2::bigint",
                                     rowStateExpression(1), journalJoin(db.schema(), row.table)),
                         {secondsParameter(stuckAfter.count()), std::to_string(id)});
    if (!state) return fail(wrap(fmt::format("reading row {} of {}", id, row.table), state.error()));
    if (state->rows() == 0) return std::optional<RowDetail>{};
    row.state = std::string(state->text(0, 0));
    row.claims = db::readInt64(state->text(0, 1)).value_or(0);
    auto fields = readFields(db, row.table, id);
    if (!fields) return fail(fields.error());
    row.fields = std::move(*fields);
    auto history = readHistory(db, row.table, id);
    if (!history) return fail(history.error());
    row.history = std::move(*history);
    row.produced = producedBy(row);
    row.requeueable = row.state != "claimed" && row.state != "waiting";
    return std::optional<RowDetail>(std::move(row));
}

}  // namespace tavrin::admin
