/*
 * Builds the SQL fragments that the console's statements are put together from. The row
 * expressions rely on the aliases w and j that journalJoin sets up, so a statement using them must
 * name its tables the same way. Fragments with a placeholder carry only its number; the caller has
 * to bind the value at that position.
 */
#include "admin/sql_text.hpp"

#include <fmt/format.h>

#include "admin/command_line.hpp"

namespace tavrin::admin {

std::string qualified(std::string_view schema, std::string_view table) { return fmt::format("{}.{}", schema, table); }

// The LEFT JOIN keeps rows without a journal entry; their j columns are NULL, which is why
// kClaimedSince falls back to create_date.
std::string journalJoin(std::string_view schema, std::string_view table) {
    return fmt::format("{} w LEFT JOIN {} j ON j.work_table = '{}' AND j.row_id = w.id", qualified(schema, table),
                       qualified(schema, "row_journal"), table);
}

std::string accessionColumn(std::string_view table) {
    return hasAccessionNumber(table) ? "w.accession_number" : "NULL::text";
}

// A relative time counts its seconds back from now(), an absolute one from the Unix epoch. A
// relative 7200 bound as $3 means two hours ago.
std::string sinceExpression(const TimeArgument& since, int param) {
    if (since.relative) return fmt::format("(now() - make_interval(secs => ${}::float8))", param);
    return fmt::format("to_timestamp(${}::float8)", param);
}

std::string sinceParameter(const TimeArgument& since) { return fmt::format("{}", since.seconds); }

std::string ParameterList::add(std::string value) {
    values_.push_back(std::move(value));
    return fmt::format("${}", values_.size());
}

// For example, 50%_a becomes %50\%\_a%.
std::string containsPattern(std::string_view literal) {
    std::string out = "%";
    for (const char c : literal) {
        if (c == '%' || c == '_' || c == '\\') out += '\\';
        out += c;
    }
    return out + "%";
}

std::string secondsParameter(std::int64_t seconds) { return std::to_string(seconds); }

// Ids 7 and 9 give {7,9}; no ids give {}, an empty array that matches no row.
std::string bigintArray(const std::vector<std::int64_t>& values) {
    return fmt::format("{{{}}}", fmt::join(values, ","));
}

// The order of the branches matters: a stuck row also meets the claimed condition, so the stuck
// test has to come first.
std::string rowStateExpression(int stuckParam) {
    return fmt::format(
        "CASE WHEN w.if_flag = 0 THEN 'waiting'"
        " WHEN {claimed} AND {claimedSince} < now() - make_interval(secs => ${param}::float8) THEN 'stuck'"
        " WHEN {claimed} THEN 'claimed'"
        " WHEN {delivered} THEN 'done'"
        " WHEN {failed} THEN 'failed'"
        " ELSE 'skipped' END",
        fmt::arg("claimed", kClaimed), fmt::arg("claimedSince", kClaimedSince), fmt::arg("param", stuckParam),
        fmt::arg("delivered", resultIs(db::RowResult::Delivered)), fmt::arg("failed", resultIs(db::RowResult::Failed)));
}

std::string resultIs(db::RowResult result) { return fmt::format("w.result = {}", db::resultCode(result)); }

}  // namespace tavrin::admin
