#include "custom/sync/customer_handler.hpp"
#include "custom/log_lines.hpp"
#include "custom/sync/batch_reads.hpp"

#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace tavrin::custom {

namespace {

// The log lines of one kind of row's outcome.
struct ResultTable {
    std::string_view failedMessage;     // error: the result could not be written
    std::string_view updatedMessage;    // debug: the result was written
    std::string_view notSyncedMessage;  // warning: the synced result could not be written
    std::string_view syncedMessage;     // info: the item was synced
};

constexpr ResultTable kReportTable{logline::kReportResultNotWritten, logline::kReportResultWritten,
                                   logline::kReportSyncedResultNotWritten, logline::kReportSynced};
constexpr ResultTable kOrderTable{logline::kOrderResultNotWritten, logline::kOrderResultWritten,
                                  logline::kOrderSyncedResultNotWritten, logline::kOrderSynced};

// Writes `result` through the claimed row and logs it as the row's table says.
// A failure (`cause` given) that is no fault of the row (the stop cut the
// work, the middleware database went away) gives the row back instead.
Result<void> writeResult(db::ClaimedRow& row, std::int64_t id, const ResultTable& table, db::RowResult result,
                         const log::Logger& logger, const Error* cause = nullptr) {
    auto written = cause != nullptr ? row.failWith(*cause) : row.writeResult(result);
    if (!written) {
        // A row given back says so itself.
        if (!row.released()) {
            logger.error(table.failedMessage, "id", id, "result", db::resultCode(result), "error", written.error());
        }
        return fail(written.error());
    }
    logger.debug(table.updatedMessage, "id", id, "result", db::resultCode(result));
    return {};
}

// Why a skipped item's result is left as it is, as its log line says.
constexpr std::string_view kSkipReason = "skip processing - no result update needed";

// Records a connector's outcome in a report or order row.
template <typename Record>
Result<void> settle(db::Claimed<Record>& row, const Result<Handled>& outcome, const ResultTable& table,
                    const log::Logger& logger) {
    const Record& record = row.record();
    if (!outcome) {
        // A failed write of the failure is logged by the write itself; the
        // connector's error is what the caller needs.
        (void)writeResult(row, record.id, table, db::RowResult::Failed, logger, &outcome.error());
        return fail(outcome.error());
    }
    if (*outcome == Handled::Skipped) {
        logger.debug(logline::kRowSkippedByConnector, "id", record.id, "accession_number", record.accessionNumber,
                     "reason", kSkipReason);
        return {};
    }
    if (auto written = writeResult(row, record.id, table, db::RowResult::Delivered, logger); !written) {
        logger.warn(table.notSyncedMessage, "id", record.id, "accession_number", record.accessionNumber, "result",
                    db::resultCode(db::RowResult::Delivered), "error", written.error());
    }
    logger.info(table.syncedMessage, "id", record.id, "accession_number", record.accessionNumber, "result",
                db::resultCode(db::RowResult::Delivered));
    return {};
}

}  // namespace

Result<void> settleReport(ClaimedReport& row, Result<Handled> outcome, const log::Logger& logger) {
    return settle(row, outcome, kReportTable, logger);
}

Result<void> settleOrder(ClaimedOrder& row, Result<Handled> outcome, const log::Logger& logger) {
    return settle(row, outcome, kOrderTable, logger);
}

log::Logger handlerLogger(const log::Logger& service, std::string_view type) {
    return service.with("customer", type, "type", type);
}

CustomerHandler::CustomerHandler(std::string_view type, MiddlewareDatabase middleware, const log::Logger& logger)
    : type_(type), middleware_(std::move(middleware)), logger_(handlerLogger(logger, type_)) {}

void CustomerHandler::batchClaimed(const Context& ctx, const std::vector<std::string>& accessions) {
    if (middleware_.reads) middleware_.reads->readBatch(ctx, accessions);
}

Result<void> ReportHandler::processExamReport(const Context& ctx, ClaimedReport& row) {
    const ExamReport& report = row.record();
    auto order = fetchExamOrder(ctx, report.accessionNumber);
    if (!order) {
        (void)writeResult(row, report.id, kReportTable, db::RowResult::Failed, logger_, &order.error());
        return fail(wrap(fmt::format("fetching exam order for accession {}", report.accessionNumber), order.error()));
    }
    return settleReport(row, syncReport(ctx, report, *order), logger_);
}

Result<void> ReportHandler::processExamOrder(const Context&, ClaimedOrder&) {
    logger_.debug(logline::kOrderIgnoredByReportSync, "type", type_);
    return {};
}

Result<ExamOrder> ReportHandler::fetchExamOrder(const Context& ctx, const std::string& accessionNumber) const {
    if (middleware_.reads) {
        if (auto read = middleware_.reads->firstOrder(accessionNumber)) return std::move(*read);
    }
    auto db = middleware_.pool();
    if (!db) return fail(db.error());
    auto rows = (*db)->exec(
        ctx,
        fmt::format("SELECT field1, study_code FROM {}.examOrder WHERE accession_number = $1 ORDER BY id ASC LIMIT 1",
                    middleware_.schema),
        {accessionNumber});
    if (!rows) return fail(rows.error());
    if (rows->rows() == 0) return fail(noRowsError());
    ExamOrder order;
    order.accessionNumber = accessionNumber;
    order.field1 = rows->value(0, 0);
    order.studyCode = rows->value(0, 1);
    return order;
}

// The order writer has nothing to do with reports.
Result<void> OrderHandler::processExamReport(const Context&, ClaimedReport&) { return {}; }

Result<void> OrderHandler::processExamOrder(const Context& ctx, ClaimedOrder& row) {
    return settleOrder(row, syncOrder(ctx, row.record()), logger_);
}

}  // namespace tavrin::custom
