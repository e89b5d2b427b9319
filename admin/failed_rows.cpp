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

Result<std::vector<FailedRow>> readFailedRows(AdminDatabase& db, const Command& cmd) {
    db::Params params{std::to_string(cmd.limit)};
    std::string sinceCondition;
    if (cmd.since) {
        params.push_back(sinceParameter(*cmd.since));
        sinceCondition = fmt::format(" AND {} >= {}", kFinishedAt, sinceExpression(*cmd.since, 2));
    }
    std::vector<std::string> parts;
    for (const char* table : kWorkTables) {
        if (cmd.table && *cmd.table != table) continue;
        parts.push_back(
            fmt::format("SELECT '{table}' AS work_table, w.id, {accession} AS accession_number, w.issuer,"
                        " coalesce(j.claims, 0) AS claims, j.finished_at, w.create_date, j.error, {finishedAt} AS at"
                        " FROM {from} WHERE {failed}{since}",
                        fmt::arg("table", table),
                        fmt::arg("accession", hasAccessionNumber(table) ? "w.accession_number" : "NULL::text"),
                        fmt::arg("finishedAt", kFinishedAt), fmt::arg("from", journalJoin(db.schema(), table)),
                        fmt::arg("failed", resultIs(db::RowResult::Failed)), fmt::arg("since", sinceCondition)));
    }
    const std::string sql = fmt::format(
        "SELECT work_table, id, accession_number, issuer, claims, finished_at, create_date, error FROM ({}) f"
        " ORDER BY at DESC, id DESC, work_table LIMIT $1::bigint",
        fmt::join(parts, " UNION ALL "));
    auto r = db.exec(sql, params);
    if (!r) return fail(wrap("reading the failed rows", r.error()));
    std::vector<FailedRow> rows;
    for (int i = 0; i < r->rows(); ++i) {
        FailedRow row;
        row.table = std::string(r->text(i, 0));
        row.id = db::readInt64(r->text(i, 1)).value_or(0);
        row.accessionNumber = r->value(i, 2);
        row.issuer = r->value(i, 3);
        row.claims = db::readInt64(r->text(i, 4)).value_or(0);
        row.finishedAt = localTime(r->value(i, 5));
        row.createDate = localTime(r->value(i, 6)).value_or("");
        row.error = r->value(i, 7);
        rows.push_back(std::move(row));
    }
    return rows;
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
