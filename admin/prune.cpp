/*
 * Settles how old journal entries and requeue history must be, deletes what is older in batches,
 * and renders the result as JSON or text. A nullopt from pruneRetention means pruning is off, the
 * case pruneOffJSON and pruneOffText describe. pruneJournal takes one cutoff, empties row_journal
 * of old entries, then row_requeue, and logs once at the end. Batches finished before an error
 * stay deleted, and a later run carries on from there.
 */
#include "admin/prune.hpp"

#include <fmt/format.h>

#include "admin/log_lines.hpp"
#include "admin/sql_text.hpp"
#include "admin/text_table.hpp"
#include "common/config/env.hpp"

namespace tavrin::admin {

namespace {

// An entry that may go: not in hand, and its latest time before $1.
// greatest() skips nulls; an entry with no time at all stays.
constexpr const char* kPrunableEntry =
    "(e.claimed_at IS NULL OR e.finished_at IS NOT NULL)"
    " AND greatest(e.claimed_at, e.finished_at, e.requeued_at) < $1::timestamptz";

// One batch of journal entries. The condition is checked again on the
// locked rows: a service that claimed one meanwhile keeps it.
std::string journalBatchSQL(const std::string& journal) {
    // The alias e names the table in the DELETE and in the subquery, so kPrunableEntry fits both
    // places. SKIP LOCKED passes over entries another session holds instead of waiting for them.
    return fmt::format(
        "DELETE FROM {0} e WHERE (e.work_table, e.row_id) IN ("
        "SELECT e.work_table, e.row_id FROM {0} e WHERE {1} LIMIT $2 FOR UPDATE SKIP LOCKED) AND {1}",
        journal, kPrunableEntry);
}

// One batch of requeue history; its rows are only ever added, never changed.
std::string requeueBatchSQL(const std::string& history) {
    // A ctid is a row's physical place and serves as a key only while the row is not updated, so
    // this form depends on the history being append-only.
    return fmt::format(
        "DELETE FROM {0} WHERE ctid = ANY(ARRAY(SELECT ctid FROM {0} WHERE requeued_at < $1::timestamptz LIMIT $2))",
        history);
}

// Runs a batch statement until a batch deletes fewer than `batch` rows; the total.
Result<std::int64_t> deleteInBatches(AdminDatabase& db, const std::string& sql, const std::string& cutoff,
                                     std::int64_t batch) {
    // With a batch of 10000 and 25000 old rows the loop deletes 10000, 10000 and 5000, then stops;
    // with exactly 20000 a third statement deletes none and ends it. The batch must be at least 1,
    // since no count is below 0.
    std::int64_t total = 0;
    while (true) {
        auto r = db.exec(sql, {cutoff, std::to_string(batch)});
        if (!r) return fail(r.error());
        total += r->affected();
        if (r->affected() < batch) return total;
    }
}

Result<bool> tableExists(AdminDatabase& db, const std::string& table) {
    // to_regclass gives null for an unknown name where a plain query would fail, so a missing
    // table is an answer and not an error.
    auto found = db.exec("SELECT to_regclass($1) IS NOT NULL", {table});
    if (!found) return fail(found.error());
    return found->text(0, 0) == "t";
}

}  // namespace

Result<std::optional<std::chrono::seconds>> pruneRetention(const Command& cmd) {
    // An age given on the command line wins even when the setting turns pruning off.
    if (cmd.olderThan) return cmd.olderThan;
    const std::string setting = trimmedEnv("JOURNAL_RETENTION");
    if (setting.empty()) return kDefaultJournalRetention;
    if (setting == "0" || setting == "off") return std::nullopt;
    auto retention = parseDurationArgument(setting);
    // A setting that does not parse is an error and does not fall back to the 90 days.
    if (!retention) return fail(wrap("invalid JOURNAL_RETENTION", retention.error()));
    return *retention;
}

Result<PruneOutcome> pruneJournal(AdminDatabase& db, std::chrono::seconds olderThan, const log::Logger& logger,
                                  std::int64_t batch) {
    PruneOutcome outcome;
    outcome.olderThan = olderThan;
    // One cutoff for every batch, taken from the server's clock as the services' times are.
    auto now = db.exec("SELECT now() - make_interval(secs => $1::float8)", {secondsParameter(olderThan.count())});
    if (!now) return fail(wrap("reading the cutoff", now.error()));
    // The server's own text goes back as $1 in each batch; the localTime form is for display and
    // the log.
    const std::string cutoff(now->text(0, 0));
    outcome.cutoff = localTime(cutoff).value_or(cutoff);

    auto journal = deleteInBatches(db, journalBatchSQL(qualified(db.schema(), "row_journal")), cutoff, batch);
    if (!journal) return fail(wrap("pruning the row journal", journal.error()));
    outcome.journalEntries = *journal;

    const std::string history = qualified(db.schema(), "row_requeue");
    auto hasHistory = tableExists(db, history);
    if (!hasHistory) return fail(wrap("looking for the requeue history", hasHistory.error()));
    // Without the table requeueEvents stays nullopt, which the output keeps apart from a count of
    // 0.
    if (*hasHistory) {
        auto events = deleteInBatches(db, requeueBatchSQL(history), cutoff, batch);
        if (!events) return fail(wrap("pruning the requeue history", events.error()));
        outcome.requeueEvents = *events;
    }
    logger.info(logline::kJournalPruned, "older_than_seconds", static_cast<std::int64_t>(olderThan.count()), "cutoff",
                outcome.cutoff, "row_journal", outcome.journalEntries, "row_requeue", outcome.requeueEvents);
    return outcome;
}

nlohmann::ordered_json pruneJSON(const PruneOutcome& outcome) {
    return {{"retention", "on"},
            {"older_than_seconds", outcome.olderThan.count()},
            {"cutoff", outcome.cutoff},
            {"row_journal", outcome.journalEntries},
            {"row_requeue", outcome.requeueEvents ? nlohmann::ordered_json(*outcome.requeueEvents) : nullptr}};
}

std::string pruneText(const PruneOutcome& outcome) {
    std::vector<std::vector<std::string>> lines{{"row_journal", std::to_string(outcome.journalEntries)}};
    if (outcome.requeueEvents) lines.push_back({"row_requeue", std::to_string(*outcome.requeueEvents)});
    return fmt::format("pruned what ended before {} (older than {})\n", outcome.cutoff,
                       formatAge(outcome.olderThan.count())) +
           renderTable({"TABLE", "DELETED"}, lines);
}

nlohmann::ordered_json pruneOffJSON() {
    // The keys are those of pruneJSON, so a reader handles both answers alike.
    return {{"retention", "off"},
            {"older_than_seconds", nullptr},
            {"cutoff", nullptr},
            {"row_journal", 0},
            {"row_requeue", 0}};
}

std::string pruneOffText() { return "JOURNAL_RETENTION is off: nothing is pruned\n"; }

}  // namespace tavrin::admin
