/*
 * Claims waiting rows of examOrder and examLocation for this worker and reads each into a record.
 * claimOrder and claimLocation pass their SQL to claim, which runs the update and the read in one
 * transaction, tells the write-back journal about it and wraps the row in a ClaimedRow; withRecord
 * then parses what was read. A caller sees one of three outcomes: an error, an empty optional when
 * no row was taken, or a claimed row with its record or the reason the read failed. The fetch
 * functions use the same SELECTs and parsers without claiming. Both tables share the pool source,
 * the journal and the work context.
 */
#include "standard/dispatcher/work_tables.hpp"

#include <optional>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "common/db/claim_transaction.hpp"
#include "common/db/pg_values.hpp"
#include "common/db/row_reader.hpp"
#include "standard/log_lines.hpp"

namespace tavrin::dispatcher {

namespace {

Result<db::QueryResult> run(const Context& ctx, const std::shared_ptr<db::PGPool>& pool, std::string_view sql,
                            const db::Params& params) {
    // The tag lets a caller tell a missing pool from a statement that failed.
    if (!pool) return fail(Error("no database pool", db::kPoolUnavailableTag));
    // The time limit is derived from the caller's context anew for each statement.
    return pool->exec(ctx.withTimeout(kStatementTimeout), sql, params);
}

// The read of one order row; fhir_id is not the dispatcher's business and is
// never read.
std::string orderSelect(const std::string& schema) {
    // The schema is formatted into the text because an SQL parameter cannot stand for an
    // identifier; the id stays a parameter. parseExamOrder reads these columns by position, so the
    // two lists must change together.
    return fmt::format(
        "SELECT id, create_date, patient_id, patient_name, patient_sex, patient_birthday, patient_weight, "
        "patient_class, insurance, ward, attending_doctor, referring_doctor, order_control, order_department, "
        "accession_number, study_code, study_name, order_datetime, scheduled_datetime, clinic_comments, "
        "sickness_name, reason_for_study, body_part, ordering_doctor, exam_room, modality, operator_name, "
        "exam_urgent, issuer, if_flag, result, urllink, urllink2, field1, field2 "
        "FROM {}.examOrder WHERE id = $1",
        schema);
}

// The column order is the contract with parseExamLocation, as with the order's SELECT.
std::string locationSelect(const std::string& schema) {
    return fmt::format(
        "SELECT id, id_location, location_name, modality_code, destination_aet, active "
        "FROM {}.examLocation WHERE id = $1",
        schema);
}

Result<ExamOrder> parseExamOrder(const Result<db::QueryResult>& rows) {
    if (!rows) return fail(rows.error());
    // A query that succeeds without rows is turned into an error, so that callers never get an
    // empty record.
    if (rows->rows() == 0) return fail(noRowsError());

    ExamOrder o;
    // The reader takes the next column with each call and knows no names. A column added to or
    // moved in orderSelect needs the same change here; two swapped text columns would be read
    // without any error and fill the wrong fields.
    db::RowReader in(*rows);
    in.required(o.id, db::readInt64);
    in.optional(o.createDate, db::readTimestamp);
    in.required(o.patientID);
    in.optional(o.patientName);
    in.optional(o.patientSex);
    in.optional(o.patientBirthday, db::readTimestamp);
    in.optional(o.patientWeight);
    in.optional(o.patientClass);
    in.optional(o.insurance);
    in.optional(o.ward);
    in.optional(o.attendingDoctor);
    in.optional(o.referringDoctor);
    in.required(o.orderControl);
    in.optional(o.orderDepartment);
    in.optional(o.accessionNumber);
    in.optional(o.studyCode);
    in.optional(o.studyName);
    in.optional(o.orderDatetime, db::readTimestamp);
    in.optional(o.scheduledDatetime, db::readTimestamp);
    in.optional(o.clinicComments);
    in.optional(o.sicknessName);
    in.optional(o.reasonForStudy);
    in.optional(o.bodyPart);
    in.optional(o.orderingDoctor);
    in.optional(o.examRoom);
    in.required(o.modality);
    in.optional(o.operatorName);
    in.optional(o.examUrgent, db::readInt16);
    in.optional(o.issuer);
    in.optional(o.ifFlag, db::readInt64);
    in.optional(o.result, db::readInt64);
    in.optional(o.urlLink);
    in.optional(o.urlLink2);
    in.optional(o.field1);
    in.optional(o.field2);
    // One check after the last column covers all the reads above; on an error the partly filled
    // record is discarded.
    if (in.error()) return fail(*in.error());
    return o;
}

Result<ExamLocation> parseExamLocation(const Result<db::QueryResult>& rows) {
    if (!rows) return fail(rows.error());
    if (rows->rows() == 0) return fail(noRowsError());

    ExamLocation l;
    // Six reads for the six columns of locationSelect, in the same order.
    db::RowReader in(*rows);
    in.required(l.id, db::readInt64);
    in.required(l.idLocation);
    in.required(l.locationName);
    in.optional(l.modalityCode);
    in.optional(l.destinationAET);
    in.required(l.active, db::readBool);
    if (in.error()) return fail(*in.error());
    return l;
}

// The record a read gave, with the read's own log line and wrapping when it
// did not give one.
Result<ExamOrder> readOrder(const Result<db::QueryResult>& rows, const std::string& id, const log::Logger& logger) {
    auto order = parseExamOrder(rows);
    if (!order) {
        // Logged at debug level, whereas readLocation logs its failure as an error; the returned
        // error carries the reason up to the caller.
        logger.debug(logline::kOrderRowNotRead, "id", id, "error", order.error());
        return fail(wrap("fetchExamOrder failed", order.error()));
    }
    return order;
}

Result<ExamLocation> readLocation(const Result<db::QueryResult>& rows, const std::string& id,
                                  const log::Logger& logger) {
    // Covers a failed query, a missing row and an unreadable column alike: all three arrive here
    // as the parser's error.
    auto location = parseExamLocation(rows);
    if (!location) {
        logger.error(logline::kLocationRowNotRead, "id", id, "error", location.error());
        return fail(wrap("fetchExamLocation failed", location.error()));
    }
    return location;
}

// A claim's row together with the record its read gave.
template <class Record, class Read>
Result<std::optional<ClaimedRead<Record>>> withRecord(
    Result<std::optional<std::pair<db::ClaimedRow, Result<db::QueryResult>>>> claimed, Read read) {
    // Failure of the claim and "no row taken" leave here, before anything is read.
    if (!claimed) return fail(claimed.error());
    if (!*claimed) return std::optional<ClaimedRead<Record>>();
    auto& [row, rows] = **claimed;
    // A failed read does not become this function's error. It is stored beside the claimed row,
    // because the row is already taken and the caller needs it in hand to settle it.
    Result<Record> record = read(rows);
    return std::optional<ClaimedRead<Record>>(std::in_place, std::move(row), std::move(record));
}

}  // namespace

// Reads without claiming: if_flag is neither tested nor changed.
Result<ExamOrder> fetchExamOrder(const Context& ctx, const std::shared_ptr<db::PGPool>& pool, const std::string& id,
                                 const std::string& schema, const log::Logger& logger) {
    return readOrder(run(ctx, pool, orderSelect(schema), {id}), id, logger);
}

Result<ExamLocation> fetchExamLocation(const Context& ctx, const std::shared_ptr<db::PGPool>& pool,
                                       const std::string& id, const std::string& schema, const log::Logger& logger) {
    return readLocation(run(ctx, pool, locationSelect(schema), {id}), id, logger);
}

// orders_ and locations_ copy schema_ into their journal targets, so the class must declare
// schema_ before them: members are initialised in declaration order, whatever the order of this
// list. The journal targets use lower case because PostgreSQL folds unquoted table names that way.
// In the outcome statements $1 is the result and $2 the id.
WorkTables::WorkTables(db::PoolSource pools, std::string schema, std::shared_ptr<db::WriteBack> writeBack, Context work,
                       log::Logger logger, db::RowCounters orderCounters, db::RowCounters locationCounters)
    : pools_(std::move(pools)),
      schema_(std::move(schema)),
      writeBack_(std::move(writeBack)),
      work_(std::move(work)),
      logger_(std::move(logger)),
      orders_(std::make_shared<db::WorkTable>(
          db::WorkTable{"examOrder", "UPDATE examOrder SET if_flag = 1, result = $1 WHERE id = $2",
                        db::releaseStatement("examOrder"), db::WorkTable::OnDrop::Fail,
                        logline::kOrderOutcomeNotWritten, db::JournalTarget{schema_, "examorder"}, orderCounters})),
      locations_(std::make_shared<db::WorkTable>(db::WorkTable{
          "examLocation", "UPDATE examLocation SET if_flag = 1, result = $1 WHERE id = $2",
          db::releaseStatement("examLocation"), db::WorkTable::OnDrop::Fail, logline::kLocationOutcomeNotWritten,
          db::JournalTarget{schema_, "examlocation"}, locationCounters})) {}

// The test of if_flag and its change are one statement, so of two workers trying the same row the
// second finds if_flag already 1 and changes nothing. RETURNING yields a row only if the update
// hit one, which is how claim tells the cases apart. The read callback holds references, which is
// fine because withRecord calls it before returning.
Result<std::optional<ClaimedRead<ExamOrder>>> WorkTables::claimOrder(const std::string& id) {
    return withRecord<ExamOrder>(
        claim(orders_, id,
              "UPDATE examOrder SET if_flag = 1 WHERE id = $1 AND issuer = 'H' AND if_flag = 0 "
              "RETURNING txid_current()",
              orderSelect(schema_), logline::kOrderClaimStatementFailed, logline::kOrderClaimed),
        [&](const Result<db::QueryResult>& rows) { return readOrder(rows, id, logger_); });
}

// Works as claimOrder does, with the location's own table description, statements and log lines.
Result<std::optional<ClaimedRead<ExamLocation>>> WorkTables::claimLocation(const std::string& id) {
    return withRecord<ExamLocation>(
        claim(locations_, id,
              "UPDATE examLocation SET if_flag = 1 WHERE id = $1 AND issuer = 'H' AND if_flag = 0 "
              "RETURNING txid_current()",
              locationSelect(schema_), logline::kLocationClaimStatementFailed, logline::kLocationClaimed),
        [&](const Result<db::QueryResult>& rows) { return readLocation(rows, id, logger_); });
}

Result<std::optional<std::pair<db::ClaimedRow, Result<db::QueryResult>>>> WorkTables::claim(
    const std::shared_ptr<const db::WorkTable>& table, const std::string& id, std::string_view sql,
    const std::string& read, std::string_view failedMessage, std::string_view claimedMessage) {
    using Claimed = std::optional<std::pair<db::ClaimedRow, Result<db::QueryResult>>>;
    // Taken once, so the claim and a possible settling of a doubtful commit use the same pool. The
    // ClaimedRow gets the source instead of this pool.
    const auto pool = pools_ ? pools_() : nullptr;
    // Starting out as a failure sends a missing pool through the same logging and return as a
    // failed claim.
    Result<db::ClaimReply> reply = fail(Error("no database pool", db::kPoolUnavailableTag));
    if (pool) {
        // Claim and read share one transaction, so the record is the row as this claim left it.
        // The callback builds the journal entry from the claim's token; it dereferences
        // writeBack_, which therefore must not be null.
        reply = db::claimInTransaction(
            *pool, db::Query{std::string(sql), {id}}, db::Query{read, {id}},
            [&](const db::QueryResult&, const std::string& token) {
                return writeBack_->journal().claimedEntry(table->journal, {id}, token);
            },
            kStatementTimeout);
    }
    if (!reply) {
        logger_.error(failedMessage, "id", id, "error", reply.error());
        return fail(reply.error());
    }
    // Comes before the early returns below, so the journal also hears the answer when no row
    // changed or the commit is in doubt.
    if (reply->journaled) writeBack_->journal().answered(*reply->journaled);
    // No row changed: taken already, absent, or if_flag other than 0. The
    // caller says so; nothing is logged here.
    if (reply->rows.rows() < 1) return Claimed();

    // Tested after the row count: if the update hit nothing, there is nothing to give back,
    // however the commit ended.
    if (reply->commitInDoubt) {
        // The claim's answer was lost. If it committed, the row is taken and
        // nobody works on it: give it back, so that a worker takes it again.
        const Error& lost = *reply->commitInDoubt;
        logger_.error(failedMessage, "id", id, "error", lost);
        (void)db::settleClaimInDoubt(*writeBack_, pool, *table, {id}, *reply, logger_);
        // The caller gets the same kind of error as for a failed claim and must not work on the
        // row, even if the claim did commit.
        return fail(lost);
    }
    // From here on the ClaimedRow stands for the claim, and the caller has to settle the row
    // through it.
    db::ClaimedRow row(table, id, pools_, writeBack_, work_, logger_);
    logger_.debug(claimedMessage, "id", id);
    // An entry refused with the claim is not tried again on its own.
    if (!reply->journaled) {
        // `journaled` has three states: absent, so the row journals its claim now; present and
        // set, so the row is just told that the entry exists; present but unset, the refused
        // entry, where neither branch runs.
        row.journalClaim();
    } else if (*reply->journaled) {
        row.claimJournaled();
    }
    // `after` is the result of the read and may itself hold an error, which goes on to withRecord
    // together with the row.
    return Claimed(std::in_place, std::move(row), std::move(*reply->after));
}

}  // namespace tavrin::dispatcher
