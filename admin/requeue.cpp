/*
 * Puts chosen work rows back to waiting inside one transaction and renders the outcome as JSON or
 * text. Both entry points, requeueRows for a command and requeueChosen for rows named by table and
 * id, build a RequeueRequest and hand it to runRequeue, which begins and ends the transaction. In
 * between, chooseAndRequeue locks and reads the rows of all tables, decides whether to refuse, and
 * only then lets requeueTable write. Database errors come back as failed Results, while a refusal
 * or an empty match is an ordinary outcome with its own Kind.
 */
#include "admin/requeue.hpp"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <functional>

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
    // A table name that is not in kWorkTables leaves the list empty, which ends as NothingMatched.
    for (const char* table : kWorkTables) {
        if (cmd.table && *cmd.table != table) continue;
        // The accession condition names w.accession_number, so a table without that column has to
        // be left out or its statement would fail.
        if (cmd.selection == Selection::Accessions && !hasAccessionNumber(table)) continue;
        out.emplace_back(table);
    }
    return out;
}

// The rows of one table a requeue chooses: `where` is the condition on the
// work row (alias w) with its value in parameter $2.
struct TableChoice {
    std::string table;
    // This text is pasted into the SQL, so the value to look for goes in `parameter` and not here.
    std::string where;
    std::string parameter;
};

// The chosen rows of a table, locked, each with its state. $1 is the stuck
// threshold in seconds, $2 the choice's value.
std::string selectSQL(const std::string& schema, const TableChoice& choice) {
    // OF w locks the work rows and not the journal rows joined to them. Locking in id order, with
    // the tables taken in kWorkTables order by both entry points, makes overlapping requeues wait
    // for each other rather than deadlock.
    return fmt::format(
        "SELECT w.id, {accession}, w.issuer, {state} FROM {from} WHERE {where} ORDER BY w.id FOR UPDATE OF w",
        fmt::arg("accession", accessionColumn(choice.table)), fmt::arg("state", rowStateExpression(1)),
        fmt::arg("from", journalJoin(schema, choice.table)), fmt::arg("where", choice.where));
}

// The choices of a command, one per table it looks in.
std::vector<TableChoice> choicesOf(const Command& cmd) {
    std::vector<TableChoice> out;
    for (const auto& table : tablesFor(cmd)) {
        switch (cmd.selection) {
            // There is no condition on the state, so a done or waiting row is chosen too. An id is
            // looked up in each table searched, so one number can choose rows in several tables.
            case Selection::IDs: out.push_back({table, "w.id = ANY($2::bigint[])", bigintArray(cmd.ids)}); break;
            case Selection::Accessions:
                // An accession's failed rows, and its claimed ones: one in flight
                // refuses the command, a stuck one is requeued with the rest.
                out.push_back({table,
                               fmt::format("w.accession_number = ANY($2::text[]) AND ({} OR {})",
                                           resultIs(db::RowResult::Failed), kClaimed),
                               textArray(cmd.accessions)});
                break;
            case Selection::FailedSince:
                // The 2 is the number of the parameter that holds the time, and must agree with
                // the order in which chooseAndRequeue passes its values.
                out.push_back({table,
                               fmt::format("{} AND {} >= {}", resultIs(db::RowResult::Failed), kFinishedAt,
                                           sinceExpression(*cmd.failedSince, 2)),
                               sinceParameter(*cmd.failedSince)});
                break;
            // No selection makes no choice, so it requeues nothing rather than everything.
            case Selection::None: break;
        }
    }
    return out;
}

// The ids or accession numbers of the command that chose no row.
std::vector<std::string> unmatchedOf(const Command& cmd, const std::vector<SelectedRow>& rows) {
    std::vector<std::string> out;
    if (cmd.selection == Selection::IDs) {
        // An id counts as matched when it chose a row in at least one table.
        for (const std::int64_t id : cmd.ids) {
            if (std::ranges::none_of(rows, [&](const SelectedRow& r) { return r.id == id; })) {
                out.push_back(std::to_string(id));
            }
        }
    } else if (cmd.selection == Selection::Accessions) {
        for (const auto& accession : cmd.accessions) {
            // An accession number whose rows are neither failed nor claimed chose nothing, so it
            // is reported here although such rows exist. A row with a null accession number equals
            // none of those given.
            if (std::ranges::none_of(rows, [&](const SelectedRow& r) { return r.accessionNumber == accession; })) {
                out.push_back(accession);
            }
        }
    }
    // std::unique drops only neighbouring repeats, hence the sort. It orders ids as text, so "10"
    // comes before "9".
    std::ranges::sort(out);
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

// Notes the requeue of rows of one table in the history, with what each row
// was, then sets them back to waiting and notes the requeue in the journal.
// The journal keeps the last outcome (finished_at, result, error) as history;
// claimed_at is cleared, as for any row given back to waiting.
Result<void> requeueTable(AdminDatabase& db, const std::string& table, const std::vector<const SelectedRow*>& rows,
                          std::string_view by) {
    // The two lists run in step: unnest pairs the first id with the first state, and so on.
    std::vector<std::int64_t> ids;
    std::vector<std::string> states;
    for (const SelectedRow* row : rows) {
        ids.push_back(row->id);
        states.push_back(row->state);
    }
    const std::string list = bigintArray(ids);
    const std::string journal = qualified(db.schema(), "row_journal");
    // The LEFT JOIN keeps rows that have no journal entry; their prior_result, prior_error and
    // prior_finished_at are null.
    auto noted =
        db.exec(fmt::format("INSERT INTO {} (work_table, row_id, requeued_at, requeued_by, prior_state, prior_result,"
                            " prior_error, prior_finished_at)"
                            " SELECT $1, s.id, now(), $3, s.state, j.result, j.error, j.finished_at"
                            " FROM unnest($2::bigint[], $4::text[]) AS s(id, state)"
                            " LEFT JOIN {} j ON j.work_table = $1 AND j.row_id = s.id",
                            qualified(db.schema(), "row_requeue"), journal),
                {table, list, std::string(by), textArray(states)});
    if (!noted) return fail(wrap(fmt::format("noting the requeue of {} rows", table), noted.error()));
    // The rows are still locked by the SELECT that chose them, so no other session has changed
    // them since their state was read.
    auto updated = db.exec(fmt::format("UPDATE {} SET if_flag = 0, result = 0 WHERE id = ANY($1::bigint[])",
                                       qualified(db.schema(), table)),
                           {list});
    if (!updated) return fail(wrap(fmt::format("requeueing rows of {}", table), updated.error()));
    // now() is the start of the transaction, so requeued_at is the same here as in the history row
    // above. The history query in admin/row_detail.cpp relies on this: it compares the two times
    // to avoid showing one requeue twice. A row without a journal entry gets one here, with no
    // claim or outcome.
    auto journaled = db.exec(
        fmt::format("INSERT INTO {} (work_table, row_id, requeued_at, requeued_by) SELECT $1, unnest($2::bigint[]),"
                    " now(), $3 ON CONFLICT (work_table, row_id) DO UPDATE SET requeued_at = excluded.requeued_at,"
                    " requeued_by = excluded.requeued_by, claimed_at = NULL",
                    journal),
        {table, list, std::string(by)});
    if (!journaled) return fail(wrap(fmt::format("journaling the requeue of {} rows", table), journaled.error()));
    return {};
}

// What a requeue is asked to do, however its rows were named.
struct RequeueRequest {
    // One choice per table at most: the rows to write are picked by table name, so a second choice
    // for the same table would requeue its rows twice.
    std::vector<TableChoice> choices;
    std::chrono::seconds stuckAfter{};
    std::string by;
    bool dryRun = false;
    // The names given that chose no row.
    std::function<std::vector<std::string>(const std::vector<SelectedRow>&)> unmatchedOf;
};

Result<RequeueOutcome> chooseAndRequeue(AdminDatabase& db, const RequeueRequest& request) {
    RequeueOutcome outcome;
    outcome.dryRun = request.dryRun;
    // Every table is read and locked before the first write, so the decision to refuse sees the
    // whole set.
    for (const auto& choice : request.choices) {
        auto r =
            db.exec(selectSQL(db.schema(), choice), {secondsParameter(request.stuckAfter.count()), choice.parameter});
        if (!r) return fail(wrap(fmt::format("choosing rows of {}", choice.table), r.error()));
        for (int i = 0; i < r->rows(); ++i) {
            SelectedRow row{choice.table, db::readInt64(r->text(i, 0)).value_or(0), r->value(i, 1), r->value(i, 2),
                            std::string(r->text(i, 3))};
            // A claimed row past the threshold has the state "stuck" and does not block the
            // command. The copy has to be made before the next line moves the row.
            if (row.state == "claimed") outcome.inFlight.push_back(row);
            outcome.rows.push_back(std::move(row));
        }
    }
    // This is called without a check for an empty function, so each request must have unmatchedOf
    // set before it gets here.
    outcome.unmatched = request.unmatchedOf(outcome.rows);
    // Tested before the refusal: if ids 5 and 6 both miss, the outcome is NothingMatched, with
    // both in `unmatched`; if only 6 misses, it is Refused.
    if (outcome.rows.empty()) {
        outcome.kind = RequeueOutcome::Kind::NothingMatched;
        return outcome;
    }
    if (!outcome.inFlight.empty() || !outcome.unmatched.empty()) {
        outcome.kind = RequeueOutcome::Kind::Refused;
        return outcome;
    }
    for (const auto& choice : request.choices) {
        std::vector<const SelectedRow*> rows;
        for (const auto& row : outcome.rows) {
            if (row.table == choice.table) rows.push_back(&row);
        }
        if (rows.empty()) continue;
        // An error here leaves earlier tables already updated within the transaction; the rollback
        // in runRequeue undoes them.
        if (auto done = requeueTable(db, choice.table, rows, request.by); !done) return fail(done.error());
    }
    return outcome;
}

// The whole requeue in one transaction, committed only when every chosen
// row was requeued and it is no dry run; one log line per row after the commit.
Result<RequeueOutcome> runRequeue(AdminDatabase& db, const RequeueRequest& request, const log::Logger& logger) {
    if (auto begun = db.exec("BEGIN"); !begun) return fail(wrap("starting the transaction", begun.error()));
    auto outcome = chooseAndRequeue(db, request);
    // A dry run gets this far with its updates really executed, so it meets the same database
    // errors as a real run, short of those at the commit.
    const bool commit = outcome && outcome->kind == RequeueOutcome::Kind::Requeued && !request.dryRun;
    // When the work itself failed, an error from the ROLLBACK is dropped so that the first error
    // is the one returned.
    if (auto ended = db.exec(commit ? "COMMIT" : "ROLLBACK"); !ended && outcome) {
        return fail(wrap(commit ? "committing the requeue" : "rolling back", ended.error()));
    }
    if (!outcome) return outcome;
    // Logging waits for the commit, so no line reports a requeue that was rolled back.
    if (commit) {
        for (const auto& row : outcome->rows) {
            logger.info(logline::kRowRequeued, "table", row.table, "id", row.id, "accession_number",
                        row.accessionNumber, "issuer", row.issuer, "was", row.state, "by", request.by);
        }
    }
    return outcome;
}

nlohmann::ordered_json rowsJSON(const std::vector<SelectedRow>& rows) {
    // Starting from an explicit array makes an empty list print as [] and not null.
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
    // The values follow the field order of RequeueRequest. The lambda holds cmd by reference,
    // which is sound because it runs only inside the runRequeue call below.
    RequeueRequest request{choicesOf(cmd), cmd.stuckAfter, commandRequeuer(), cmd.dryRun,
                           [&cmd](const std::vector<SelectedRow>& rows) { return unmatchedOf(cmd, rows); }};
    return runRequeue(db, request, logger);
}

Result<RequeueOutcome> requeueChosen(AdminDatabase& db, const std::vector<RowRef>& rows,
                                     std::chrono::seconds stuckAfter, std::string_view by, bool dryRun,
                                     const log::Logger& logger) {
    RequeueRequest request{{}, stuckAfter, std::string(by), dryRun, {}};
    // Groups the named rows into one choice per table. A row of an unknown table gets no choice
    // but stays in `rows`: "nosuch:1" beside a row that exists ends up in `unmatched` and refuses
    // the whole request.
    for (const char* table : kWorkTables) {
        std::vector<std::int64_t> ids;
        for (const auto& row : rows) {
            if (row.table == table) ids.push_back(row.id);
        }
        // An id named twice still chooses its row once, since = ANY only tests membership.
        if (!ids.empty()) request.choices.push_back({table, "w.id = ANY($2::bigint[])", bigintArray(ids)});
    }
    // A row named that was not chosen does not exist (an unknown table
    // never reaches a statement).
    request.unmatchedOf = [&rows](const std::vector<SelectedRow>& chosen) {
        std::vector<std::string> out;
        for (const auto& row : rows) {
            // Table and id are compared together, as the same id can occur in several tables.
            const bool found = std::ranges::any_of(
                chosen, [&](const SelectedRow& c) { return c.table == row.table && c.id == row.id; });
            if (!found) out.push_back(fmt::format("{}:{}", row.table, row.id));
        }
        std::ranges::sort(out);
        out.erase(std::unique(out.begin(), out.end()), out.end());
        return out;
    };
    return runRequeue(db, request, logger);
}

std::string commandRequeuer() {
    // The effective user is recorded, so under sudo it is the user switched to, not the one who
    // logged in.
    const uid_t uid = geteuid();
    // getpwuid_r puts the strings of the entry in this buffer and pw_name points into it, so the
    // buffer must live until the name is formatted.
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    // An unknown user gives 0 with a null `found`, so both are tested. A lookup error also falls
    // through to the number.
    if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
        return fmt::format("command:{}", found->pw_name);
    }
    return fmt::format("command:{}", uid);  // a user without a name: its number
}

nlohmann::ordered_json requeueJSON(const RequeueOutcome& outcome) {
    using Kind = RequeueOutcome::Kind;
    // The dry run matters only when rows could be requeued: a refused dry run says "refused", with
    // dry_run true beside it.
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
        // The names that chose no row are not listed in this text; requeueJSON gives them under
        // "unmatched".
        case Kind::NothingMatched: return "nothing matched: no row was requeued\n";
        // Both reasons can hold at once, and then both are printed.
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
    // The WAS column shows each row's state as read before the update, so a dry run and a real one
    // print the same table for the same rows.
    return head + rowsText(outcome.rows);
}

}  // namespace tavrin::admin
