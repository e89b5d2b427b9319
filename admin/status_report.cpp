#include "admin/status_report.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "admin/command_line.hpp"
#include "admin/sql_text.hpp"
#include "admin/text_table.hpp"
#include "common/db/pg_values.hpp"

namespace tavrin::admin {

void RowCounts::add(const RowCounts& other) {
    waiting += other.waiting;
    claimed += other.claimed;
    stuck += other.stuck;
    doneToday += other.doneToday;
    failedToday += other.failedToday;
    if (other.oldestWaitingSeconds) {
        oldestWaitingSeconds = std::max(oldestWaitingSeconds.value_or(0), *other.oldestWaitingSeconds);
    }
}

namespace {

// The counts of one table, grouped by issuer, beside the table's name, in two
// parts whose rows the caller adds up. "Today" is the session's day (the
// server's zone unless the connection string sets another). A row waits
// since it was created or, when requeued later, since its requeue.
//
// Only rows that can count are read. The rows from `$<param>` on (the first
// row delivered today: about today's rows) are read as one range, with their
// journal entries as another. Below it, only the candidates: rows waiting,
// rows taken without an outcome whose journal entry has not finished them
// (a row finished without one counts for nothing), journal entries finished
// today, and delivered or failed rows created today (which stand in for a
// finish time a row without one lacks). Each set comes from an index of
// db/middleware.sql, so the cost follows what waits and what happened today,
// not the size of the table. The candidates are handed over as an array so
// that their rows are fetched by key: joined as a set, the planner would
// rather read the whole table.
std::string statusSQL(const std::string& schema, const std::string& table, int param) {
    return fmt::format(
        "({counts} FROM {work} w LEFT JOIN"
        " (SELECT * FROM {journal} WHERE work_table = '{table}' AND row_id >= ${p}) j ON j.row_id = w.id"
        " WHERE w.id >= ${p} GROUP BY 2)"
        " UNION ALL ({counts} FROM {work} w LEFT JOIN {journal} j ON j.work_table = '{table}' AND j.row_id = w.id"
        " WHERE w.id = ANY(ARRAY("
        "SELECT id FROM {work} WHERE if_flag = 0 AND id < ${p}"
        " UNION (SELECT id FROM {work} WHERE if_flag = 1 AND result = 0 AND id < ${p}"
        " EXCEPT SELECT row_id FROM {journal} WHERE work_table = '{table}' AND result = 0 AND finished_at IS NOT NULL)"
        " UNION SELECT row_id FROM {journal} WHERE work_table = '{table}' AND finished_at >= {today} AND row_id < ${p}"
        " UNION SELECT id FROM {work} WHERE result = 1 AND create_date >= {today} AND id < ${p}"
        " UNION SELECT id FROM {work} WHERE result = 2 AND create_date >= {today} AND id < ${p}))"
        " GROUP BY 2)",
        fmt::arg("counts",
                 fmt::format("SELECT '{table}'::text, coalesce(w.issuer, ''),"
                             " count(*) FILTER (WHERE w.if_flag = 0),"
                             " count(*) FILTER (WHERE {claimed}),"
                             " count(*) FILTER (WHERE {claimed} AND {claimedSince} < now() - make_interval(secs => "
                             "$1::float8)),"
                             " count(*) FILTER (WHERE {delivered} AND {finishedAt} >= {today}),"
                             " count(*) FILTER (WHERE {failed} AND {finishedAt} >= {today}),"
                             " floor(extract(epoch FROM now() - min(greatest(w.create_date, j.requeued_at))"
                             " FILTER (WHERE w.if_flag = 0)))::bigint",
                             fmt::arg("table", table), fmt::arg("today", kStartOfToday), fmt::arg("claimed", kClaimed),
                             fmt::arg("claimedSince", kClaimedSince), fmt::arg("finishedAt", kFinishedAt),
                             fmt::arg("delivered", resultIs(db::RowResult::Delivered)),
                             fmt::arg("failed", resultIs(db::RowResult::Failed)))),
        fmt::arg("work", qualified(schema, table)), fmt::arg("journal", qualified(schema, "row_journal")),
        fmt::arg("table", table), fmt::arg("today", kStartOfToday), fmt::arg("p", param));
}

// The id of the first row of each table delivered today (by create_date),
// where statusSQL's range begins; the largest id when there is none.
Result<std::vector<std::string>> todaysFirstRows(AdminDatabase& db) {
    std::vector<std::string> firsts;
    for (const char* table : kWorkTables) {
        firsts.push_back(
            fmt::format("coalesce((SELECT id FROM {} WHERE result = 1 AND create_date >= {}"
                        " ORDER BY create_date LIMIT 1), 9223372036854775807)::text",
                        qualified(db.schema(), table), kStartOfToday));
    }
    auto r = db.exec(fmt::format("SELECT {}", fmt::join(firsts, ", ")));
    if (!r) return fail(r.error());
    std::vector<std::string> out;
    for (int i = 0; i < r->columns(); ++i) out.emplace_back(r->text(0, i));
    return out;
}

std::int64_t count(const db::QueryResult& r, int row, int column) {
    return db::readInt64(r.text(row, column)).value_or(0);
}

nlohmann::ordered_json countsJSON(const RowCounts& c) {
    return {{"waiting", c.waiting},
            {"claimed", c.claimed},
            {"stuck", c.stuck},
            {"done_today", c.doneToday},
            {"failed_today", c.failedToday},
            {"oldest_waiting_seconds", c.oldestWaitingSeconds ? nlohmann::ordered_json(*c.oldestWaitingSeconds)
                                                              : nlohmann::ordered_json(nullptr)}};
}

}  // namespace

// Every table in one statement (one round trip, one plan), after the
// statement that finds where today's rows begin.
Result<std::vector<TableStatus>> readStatus(AdminDatabase& db, std::chrono::seconds stuckAfter) {
    auto firsts = todaysFirstRows(db);
    if (!firsts) return fail(wrap("reading the status of the work tables", firsts.error()));
    std::vector<TableStatus> out;
    std::vector<std::string> parts;
    db::Params params{secondsParameter(stuckAfter.count())};
    for (const char* table : kWorkTables) {
        out.push_back({table, {}, {}});
        params.push_back((*firsts)[parts.size()]);
        parts.push_back(statusSQL(db.schema(), table, static_cast<int>(params.size())));
    }
    auto r = db.exec(fmt::format("{} ORDER BY 1, 2", fmt::join(parts, " UNION ALL ")), params);
    if (!r) return fail(wrap("reading the status of the work tables", r.error()));
    for (int i = 0; i < r->rows(); ++i) {
        const auto status = std::ranges::find(out, r->text(i, 0), &TableStatus::table);
        if (status == out.end()) continue;
        RowCounts c{count(*r, i, 2), count(*r, i, 3), count(*r, i, 4), count(*r, i, 5), count(*r, i, 6), std::nullopt};
        if (!r->isNull(i, 7)) c.oldestWaitingSeconds = count(*r, i, 7);
        status->total.add(c);
        status->byIssuer[std::string(r->text(i, 1))].add(c);
    }
    // The two services' issuers are always shown, with nothing to count or not.
    for (auto& status : out) {
        for (const char* issuer : {"H", "P"}) status.byIssuer.try_emplace(issuer);
    }
    return out;
}

nlohmann::ordered_json statusJSON(const std::vector<TableStatus>& tables, std::chrono::seconds stuckAfter) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& t : tables) {
        nlohmann::ordered_json entry = {{"table", t.table}};
        entry.update(countsJSON(t.total));
        nlohmann::ordered_json issuers = nlohmann::ordered_json::object();
        for (const auto& [issuer, counts] : t.byIssuer) issuers[issuer] = countsJSON(counts);
        entry["by_issuer"] = std::move(issuers);
        list.push_back(std::move(entry));
    }
    return {{"stuck_after_seconds", stuckAfter.count()}, {"tables", std::move(list)}};
}

std::string statusText(const std::vector<TableStatus>& tables, std::chrono::seconds stuckAfter) {
    std::vector<std::vector<std::string>> rows;
    for (const auto& t : tables) {
        const RowCounts& c = t.total;
        rows.push_back({t.table, std::to_string(c.waiting), std::to_string(c.claimed), std::to_string(c.stuck),
                        std::to_string(c.doneToday), std::to_string(c.failedToday), formatAge(c.oldestWaitingSeconds)});
    }
    std::string threshold = formatAge(stuckAfter.count());  // "15m00s" reads as "15m"
    for (const char* zeros : {"00s", "00m", "00h"}) {
        if (threshold.ends_with(zeros)) threshold.resize(threshold.size() - 3);
    }
    return renderTable({"TABLE", "WAITING", "CLAIMED", fmt::format("STUCK>{}", threshold), "DONE TODAY", "FAILED TODAY",
                        "OLDEST WAITING"},
                       rows);
}

}  // namespace tavrin::admin
