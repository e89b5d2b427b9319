/*
 * Reads what the handlers need for a whole claimed batch with one SQL statement and keeps the rows
 * in a map keyed by accession number, from which the getters answer. readBatch replaces the batch,
 * its read time and the answers together; the getters look them up through fresh(), which gives
 * nothing once they are too old. An empty optional therefore means "read it yourself", not "no
 * such row", as ReportHandler::fetchExamOrder does with its own query. Nothing is locked, so reads
 * and lookups belong on one thread.
 */
#include "custom/sync/batch_reads.hpp"

#include <utility>

#include <fmt/format.h>

#include "common/db/pg_values.hpp"

namespace tavrin::custom {

namespace {

// Each accession number with what the handlers' own statements return for
// it: the first order (any control), the first "NW"/"RO" order, the report's
// doctor, the operator's code and name (of the "performer.actor" elements
// whose display is "Operator", the first in array order that names a
// practitioner row), the performer's code. "found" tells a row with NULLs
// from no row.
std::string batchStatement(const std::string& schema) {
    // Every LEFT JOIN ... ON true keeps an accession's row when its subquery finds nothing, and
    // LIMIT 1 keeps it to one row. readBatch picks the columns by position, so a change to the
    // SELECT list must be made there too.
    return fmt::format(
        "SELECT a.acc, o.found, o.field1, o.study_code, n.found, n.field1, n.field2, n.study_code, d.found, "
        "d.performer, op.optional_1, op.name, pf.optional_1 FROM (SELECT DISTINCT unnest($1::text[]) AS acc) a "
        "LEFT JOIN LATERAL (SELECT true AS found, field1, study_code FROM {0}.examOrder "
        "WHERE accession_number = a.acc ORDER BY id ASC LIMIT 1) o ON true "
        "LEFT JOIN LATERAL (SELECT true AS found, field1, field2, study_code FROM {0}.examOrder "
        "WHERE accession_number = a.acc AND order_control IN ('NW', 'RO') ORDER BY id ASC LIMIT 1) n ON true "
        "LEFT JOIN LATERAL (SELECT true AS found, dr.performer FROM {0}.\"diagnosticReport\" dr "
        "WHERE dr.id = a.acc LIMIT 1) d ON true "
        "LEFT JOIN LATERAL (SELECT pr.optional_1, pr.name FROM {0}.procedure p, "
        "jsonb_array_elements(p.\"performer.actor\") WITH ORDINALITY AS e(actor_elem, position) "
        "JOIN {0}.practitioner pr ON pr.id = SUBSTRING(e.actor_elem ->> 'reference', 'Practitioner/(.*)$') "
        "WHERE p.id = a.acc AND e.actor_elem ->> 'display' = 'Operator' ORDER BY e.position LIMIT 1) op ON true "
        "LEFT JOIN LATERAL (SELECT pr.optional_1 FROM {0}.practitioner pr "
        "JOIN {0}.\"diagnosticReport\" dr ON pr.id = dr.performer WHERE dr.id = a.acc LIMIT 1) pf ON true",
        schema);
}

}  // namespace

BatchReads::BatchReads(db::PoolSource pools, std::string schema, std::function<Clock::time_point()> now)
    : pools_(std::move(pools)), schema_(std::move(schema)), now_(now ? std::move(now) : [] { return Clock::now(); }) {}

// The comparison is order-sensitive: the same numbers in another order are read again.
void BatchReads::readBatch(const Context& ctx, std::vector<std::string> accessions) {
    // Every handler of the batch asks; the first one reads.
    if (accessions == batch_ && now_() - readAt_ <= kFreshFor) return;
    // Batch and time are recorded before the read, so after a failed one the batch's other
    // handlers don't repeat it within kFreshFor. The age includes the statement's own duration:
    // one that takes 300 ms leaves 700 ms of use.
    batch_ = std::move(accessions);
    // Cleared ahead of the early returns, or the previous batch's answers would pass as fresh
    // under the new time.
    answers_.clear();
    readAt_ = now_();
    if (batch_.empty()) return;
    std::shared_ptr<db::PGPool> pool = pools_ ? pools_() : nullptr;
    if (!pool) return;
    auto rows = pool->exec(ctx, batchStatement(schema_), {db::textArray(batch_)});
    if (!rows) return;
    // A field2 of -1 marks a column the statement doesn't select, as for the first order.
    const auto order = [&](int row, int found, int field1, int field2, int studyCode) -> std::optional<ExamOrder> {
        if (rows->isNull(row, found)) return std::nullopt;
        ExamOrder read;
        read.accessionNumber = std::string(rows->text(row, 0));
        read.field1 = rows->value(row, field1);
        if (field2 >= 0) read.field2 = rows->value(row, field2);
        read.studyCode = rows->value(row, studyCode);
        return read;
    };
    for (int row = 0; row < rows->rows(); ++row) {
        Answer answer{
            order(row, 1, 2, -1, 3), order(row, 4, 5, 6, 7), rows->isNull(row, 8) ? std::nullopt : rows->value(row, 9),
            rows->value(row, 10),    rows->value(row, 11),   rows->value(row, 12)};
        answers_.emplace(std::string(rows->text(row, 0)), std::move(answer));
    }
}

// The pointer goes into answers_ and holds only until the next readBatch. An age of exactly 1000
// ms still counts as fresh.
const BatchReads::Answer* BatchReads::fresh(const std::string& accession) const {
    if (answers_.empty() || now_() - readAt_ > kFreshFor) return nullptr;
    const auto found = answers_.find(accession);
    return found == answers_.end() ? nullptr : &found->second;
}

std::optional<std::string> BatchReads::text(const std::string& accession,
                                            std::optional<std::string> Answer::*field) const {
    const Answer* answer = fresh(accession);
    if (answer == nullptr || !(answer->*field) || (answer->*field)->empty()) return std::nullopt;
    return answer->*field;
}

// Unlike studyOrder, this returns an order even when its field1 or studyCode is NULL.
std::optional<ExamOrder> BatchReads::firstOrder(const std::string& accession) const {
    const Answer* answer = fresh(accession);
    if (answer == nullptr) return std::nullopt;
    return answer->first;
}

// A NULL field2 doesn't hold the order back.
std::optional<ExamOrder> BatchReads::studyOrder(const std::string& accession) const {
    const Answer* answer = fresh(accession);
    if (answer == nullptr || !answer->study || !answer->study->field1 || !answer->study->studyCode) {
        return std::nullopt;
    }
    return answer->study;
}

std::optional<std::string> BatchReads::doctor(const std::string& accession) const {
    return text(accession, &Answer::doctor);
}
std::optional<std::string> BatchReads::operatorCode(const std::string& accession) const {
    return text(accession, &Answer::operatorCode);
}
std::optional<std::string> BatchReads::operatorName(const std::string& accession) const {
    return text(accession, &Answer::operatorName);
}
std::optional<std::string> BatchReads::performerCode(const std::string& accession) const {
    return text(accession, &Answer::performerCode);
}

}  // namespace tavrin::custom
