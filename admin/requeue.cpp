#include "admin/requeue.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "admin/log_lines.hpp"
#include "admin/sql_text.hpp"
#include "admin/text_table.hpp"
#include "common/db/pg_values.hpp"

namespace tavrin::admin {

namespace {

// The tables a command looks in.
std::vector<std::string> tablesFor(const Command& cmd) {
    std::vector<std::string> out;
    for (const char* table : kWorkTables) {
        if (cmd.table && *cmd.table != table) continue;
        if (cmd.selection == Selection::Accessions && !hasAccessionNumber(table)) continue;
        out.emplace_back(table);
    }
    return out;
}

// The chosen rows of `table`, locked, each with its state. $1 is the stuck
// threshold in seconds, $2 the selection's value.
std::string selectSQL(const std::string& schema, const std::string& table, const Command& cmd) {
    std::string where;
    switch (cmd.selection) {
        case Selection::IDs: where = "w.id = ANY($2::bigint[])"; break;
        case Selection::Accessions:
            // An accession's failed rows, and its claimed ones: one in flight
            // refuses the command, a stuck one is requeued with the rest.
            where = fmt::format("w.accession_number = ANY($2::text[]) AND ({} OR {})", resultIs(db::RowResult::Failed),
                                kClaimed);
            break;
        case Selection::FailedSince:
            where = fmt::format("{} AND {} >= {}", resultIs(db::RowResult::Failed), kFinishedAt,
                                sinceExpression(*cmd.failedSince, 2));
            break;
        case Selection::None: where = "false"; break;
    }
    return fmt::format(
        "SELECT w.id, {accession}, w.issuer,"
        " CASE WHEN w.if_flag = 0 THEN 'waiting'"
        " WHEN {claimed} AND {claimedSince} < now() - make_interval(secs => $1::float8) THEN 'stuck'"
        " WHEN {claimed} THEN 'claimed'"
        " WHEN {delivered} THEN 'done'"
        " WHEN {failed} THEN 'failed'"
        " ELSE 'skipped' END"
        " FROM {from} WHERE {where} ORDER BY w.id FOR UPDATE OF w",
        fmt::arg("accession", hasAccessionNumber(table) ? "w.accession_number" : "NULL::text"),
        fmt::arg("claimed", kClaimed), fmt::arg("claimedSince", kClaimedSince),
        fmt::arg("delivered", resultIs(db::RowResult::Delivered)), fmt::arg("failed", resultIs(db::RowResult::Failed)),
        fmt::arg("from", journalJoin(schema, table)), fmt::arg("where", where));
}

std::string selectionParameter(const Command& cmd) {
    switch (cmd.selection) {
        case Selection::IDs: return bigintArray(cmd.ids);
        case Selection::Accessions: return textArray(cmd.accessions);
        case Selection::FailedSince: return sinceParameter(*cmd.failedSince);
        case Selection::None: break;
    }
    return "";
}

// The ids or accession numbers of the command that chose no row.
std::vector<std::string> unmatchedOf(const Command& cmd, const std::vector<SelectedRow>& rows) {
    std::vector<std::string> out;
    if (cmd.selection == Selection::IDs) {
        for (const std::int64_t id : cmd.ids) {
            if (std::ranges::none_of(rows, [&](const SelectedRow& r) { return r.id == id; })) {
                out.push_back(std::to_string(id));
            }
        }
    } else if (cmd.selection == Selection::Accessions) {
        for (const auto& accession : cmd.accessions) {
            if (std::ranges::none_of(rows, [&](const SelectedRow& r) { return r.accessionNumber == accession; })) {
                out.push_back(accession);
            }
        }
    }
    std::ranges::sort(out);
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

// Sets the rows of one table back to waiting and notes the requeue in the
// journal. The journal keeps the last outcome (finished_at, result, error)
// as history; claimed_at is cleared, as for any row given back to waiting.
Result<void> requeueTable(AdminDatabase& db, const std::string& table, const std::vector<std::int64_t>& ids) {
    const std::string list = bigintArray(ids);
    auto updated = db.exec(fmt::format("UPDATE {} SET if_flag = 0, result = 0 WHERE id = ANY($1::bigint[])",
                                       qualified(db.schema(), table)),
                           {list});
    if (!updated) return fail(wrap(fmt::format("requeueing rows of {}", table), updated.error()));
    auto journaled =
        db.exec(fmt::format("INSERT INTO {} (work_table, row_id, requeued_at) SELECT $1, unnest($2::bigint[]), now()"
                            " ON CONFLICT (work_table, row_id) DO UPDATE SET requeued_at = excluded.requeued_at,"
                            " claimed_at = NULL",
                            qualified(db.schema(), "row_journal")),
                {table, list});
    if (!journaled) return fail(wrap(fmt::format("journaling the requeue of {} rows", table), journaled.error()));
    return {};
}

Result<RequeueOutcome> chooseAndRequeue(AdminDatabase& db, const Command& cmd) {
    RequeueOutcome outcome;
    outcome.dryRun = cmd.dryRun;
    const db::Params params{secondsParameter(cmd.stuckAfter.count()), selectionParameter(cmd)};
    for (const auto& table : tablesFor(cmd)) {
        auto r = db.exec(selectSQL(db.schema(), table, cmd), params);
        if (!r) return fail(wrap(fmt::format("choosing rows of {}", table), r.error()));
        for (int i = 0; i < r->rows(); ++i) {
            SelectedRow row{table, db::readInt64(r->text(i, 0)).value_or(0), r->value(i, 1), r->value(i, 2),
                            std::string(r->text(i, 3))};
            if (row.state == "claimed") outcome.inFlight.push_back(row);
            outcome.rows.push_back(std::move(row));
        }
    }
    outcome.unmatched = unmatchedOf(cmd, outcome.rows);
    if (outcome.rows.empty()) {
        outcome.kind = RequeueOutcome::Kind::NothingMatched;
        return outcome;
    }
    if (!outcome.inFlight.empty() || !outcome.unmatched.empty()) {
        outcome.kind = RequeueOutcome::Kind::Refused;
        return outcome;
    }
    for (const auto& table : tablesFor(cmd)) {
        std::vector<std::int64_t> ids;
        for (const auto& row : outcome.rows) {
            if (row.table == table) ids.push_back(row.id);
        }
        if (ids.empty()) continue;
        if (auto done = requeueTable(db, table, ids); !done) return fail(done.error());
    }
    return outcome;
}

nlohmann::ordered_json rowsJSON(const std::vector<SelectedRow>& rows) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& row : rows) {
        list.push_back({{"table", row.table},
                        {"id", row.id},
                        {"accession_number", orNull(row.accessionNumber)},
                        {"issuer", orNull(row.issuer)},
                        {"state", row.state}});
    }
    return list;
}

std::string rowsText(const std::vector<SelectedRow>& rows) {
    std::vector<std::vector<std::string>> lines;
    for (const auto& row : rows) {
        lines.push_back({row.table, std::to_string(row.id), row.accessionNumber.value_or("-"), row.issuer.value_or("-"),
                         row.state});
    }
    return renderTable({"TABLE", "ID", "ACCESSION", "ISSUER", "WAS"}, lines);
}

}  // namespace

Result<RequeueOutcome> requeueRows(AdminDatabase& db, const Command& cmd, const log::Logger& logger) {
    if (auto begun = db.exec("BEGIN"); !begun) return fail(wrap("starting the transaction", begun.error()));
    auto outcome = chooseAndRequeue(db, cmd);
    const bool commit = outcome && outcome->kind == RequeueOutcome::Kind::Requeued && !cmd.dryRun;
    if (auto ended = db.exec(commit ? "COMMIT" : "ROLLBACK"); !ended && outcome) {
        return fail(wrap(commit ? "committing the requeue" : "rolling back", ended.error()));
    }
    if (!outcome) return outcome;
    if (commit) {
        for (const auto& row : outcome->rows) {
            logger.info(logline::kRowRequeued, "table", row.table, "id", row.id, "accession_number",
                        row.accessionNumber, "issuer", row.issuer, "was", row.state);
        }
    }
    return outcome;
}

nlohmann::ordered_json requeueJSON(const RequeueOutcome& outcome) {
    using Kind = RequeueOutcome::Kind;
    const char* kind = outcome.kind == Kind::Requeued         ? (outcome.dryRun ? "dry_run" : "requeued")
                       : outcome.kind == Kind::NothingMatched ? "nothing_matched"
                                                              : "refused";
    return {{"outcome", kind},
            {"dry_run", outcome.dryRun},
            {"rows", rowsJSON(outcome.rows)},
            {"claimed_not_stuck", rowsJSON(outcome.inFlight)},
            {"unmatched", outcome.unmatched}};
}

std::string requeueText(const RequeueOutcome& outcome) {
    using Kind = RequeueOutcome::Kind;
    switch (outcome.kind) {
        case Kind::NothingMatched: return "nothing matched: no row was requeued\n";
        case Kind::Refused: {
            std::string out = "refused: nothing was requeued\n";
            if (!outcome.unmatched.empty()) {
                out += fmt::format("matched no row: {}\n", fmt::join(outcome.unmatched, ", "));
            }
            if (!outcome.inFlight.empty()) {
                out += "claimed and not stuck (still in hand; see --stuck-after):\n";
                out += rowsText(outcome.inFlight);
            }
            return out;
        }
        case Kind::Requeued: break;
    }
    const std::string head =
        outcome.dryRun ? fmt::format("dry run: would requeue {} row(s); nothing was changed\n", outcome.rows.size())
                       : fmt::format("requeued {} row(s)\n", outcome.rows.size());
    return head + rowsText(outcome.rows);
}

}  // namespace tavrin::admin
