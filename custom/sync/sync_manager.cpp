#include "custom/sync/sync_manager.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "common/db/claim_transaction.hpp"
#include "common/db/pg_values.hpp"
#include "common/db/row_reader.hpp"
#include "common/fault.hpp"
#include "common/text/unicode.hpp"
#include "custom/log_lines.hpp"

namespace tavrin::custom {

namespace {

// id, accession_number, confirm_date_time, report, report_status
Result<ExamReport> readExamReport(const db::QueryResult& rows, int row) {
    ExamReport report;
    db::RowReader in(rows, row);
    in.required(report.id, db::readInt64);
    in.required(report.accessionNumber);
    in.required(report.confirmDateTime, db::readTimestamp);
    in.required(report.report);
    in.optional(report.reportStatus);
    if (in.error()) return fail(*in.error());
    return report;
}

// id, accession_number, field1, study_code, order_control, order_datetime
Result<ExamOrder> readExamOrder(const db::QueryResult& rows, int row) {
    ExamOrder order;
    db::RowReader in(rows, row);
    in.required(order.id, db::readInt64);
    in.optional(order.accessionNumber);
    in.optional(order.field1);
    in.optional(order.studyCode);
    in.required(order.orderControl);
    in.optional(order.orderDatetime, db::readTimestamp);
    if (in.error()) return fail(*in.error());
    return order;
}

// Claims up to a batch of waiting rows of `table` and returns `columns` of
// them and the claim's transaction id, lowest id first. Rows that another
// claimant holds at this moment are skipped rather than waited for, and the
// update takes a row only while it is still waiting, so concurrent claimants
// never share a row.
//
// The choice is materialised so that it is made once: left inside the
// update's condition, the planner may run it again for every candidate row,
// and the batch limit would then not hold.
std::string claimStatement(const std::string& schema, std::string_view table, std::string_view condition,
                           std::string_view columns) {
    return fmt::format(
        "WITH picked AS MATERIALIZED ("
        "SELECT id FROM {0}.{1} WHERE {2} ORDER BY id ASC LIMIT {3} FOR UPDATE SKIP LOCKED"
        "), claimed AS ("
        "UPDATE {0}.{1} SET if_flag = 1 WHERE if_flag = 0 AND id IN (SELECT id FROM picked) RETURNING {4}"
        ") SELECT {4}, txid_current() FROM claimed ORDER BY id ASC",
        schema, table, condition, kSyncBatchSize, columns);
}

constexpr OfferMessages kReportMessages{logline::kReportOfferedToCustomerSync, logline::kReportCustomerSyncFailed,
                                        logline::kReportResultNotWritten};
constexpr OfferMessages kOrderMessages{logline::kOrderOfferedToCustomerSync, logline::kOrderCustomerSyncFailed,
                                       logline::kOrderResultNotWritten};

std::shared_ptr<const db::WorkTable> workTable(const std::string& schema, std::string_view table,
                                               db::RowCounters counters = {}) {
    return std::make_shared<db::WorkTable>(
        db::WorkTable{std::string(table), fmt::format("UPDATE {}.{} SET result = $1 WHERE id = $2", schema, table),
                      db::releaseStatement(fmt::format("{}.{}", schema, table)), db::WorkTable::OnDrop::Release, "",
                      db::JournalTarget{schema, text::toLowerASCII(table)}, counters});
}

// The accession number of a claimed row, for its log lines.
const std::string& accessionOf(const ExamReport& report) { return report.accessionNumber; }
const std::optional<std::string>& accessionOf(const ExamOrder& order) { return order.accessionNumber; }

// Runs one handler call; a fault escaping it becomes an error line, the row
// is marked failed, and the loop goes on with the next handler.
template <class Call>
Result<void> guarded(const log::Logger& logger, const CustomerSyncHandler& handler,
                     const std::optional<std::string>& accessionNumber, db::ClaimedRow& row,
                     std::string_view writeFailedMessage, Call&& call) {
    std::string fault;
    try {
        return call();
    } catch (...) {
        fault = currentFaultDescription();
        logger.error(logline::kCustomerSyncFaulted, "customer", handler.name(), "accession_number", accessionNumber,
                     "panic", fault);
    }
    const Error cause(fmt::format("Recovered from panic in customer sync {}: {}", handler.name(), fault));
    if (auto written = row.writeResult(db::RowResult::Failed, &cause);
        !written && !is(written.error(), db::kWorkCutTag)) {
        logger.error(writeFailedMessage, "id", row.id(), "result", db::resultCode(db::RowResult::Failed), "error",
                     written.error());
    }
    return {};
}

}  // namespace

SyncManager::SyncManager(db::DBConnectionManager& dbManager, SyncSettings settings, log::Logger logger,
                         std::vector<std::unique_ptr<CustomerSyncHandler>> customerSyncs)
    : dbManager_(dbManager),
      settings_(std::move(settings)),
      logger_(std::move(logger)),
      customerSyncs_(std::move(customerSyncs)),
      writeBack_(std::make_shared<db::WriteBack>(settings_.databaseURL, logger_)),
      reports_(workTable(settings_.databaseSchema, "examReport")),
      orders_(workTable(settings_.databaseSchema, "examOrder")) {
    for (const auto& handler : customerSyncs_) {
        reportsHandled_ = reportsHandled_ || handler->handlesExamReports();
        ordersHandled_ = ordersHandled_ || handler->handlesExamOrders();
    }
}

Result<void> SyncManager::runSyncLoop(const StopContexts& stop) {
    using Clock = std::chrono::steady_clock;
    const auto interval = std::chrono::duration_cast<Clock::duration>(settings_.syncInterval);
    if (interval <= Clock::duration::zero()) return fail("sync interval must be positive");
    const Context& ctx = stop.intake;

    const auto start = Clock::now();
    // The first tick of the fixed schedule after `t`.
    const auto tickAfter = [&](Clock::time_point t) { return start + ((t - start) / interval + 1) * interval; };
    logger_.info(logline::kSyncLoopStarting, "interval", settings_.syncInterval, "examreport_sync",
                 settings_.examReportSyncEnabled, "examorder_sync", settings_.examOrderSyncEnabled);

    auto due = start + interval;
    while (true) {
        if (const auto now = Clock::now(); due > now) heartbeat_.sleepFor(ctx, due - now);
        if (ctx.stopRequested()) {
            logger_.info(logline::kSyncLoopStopped, "reason", "context cancelled");
            return fail(ctx.stopReason());
        }
        const auto taken = Clock::now();
        try {
            (void)runSyncCycle(stop);
        } catch (...) {
            logger_.error(logline::kSyncCycleFaulted, "panic", currentFaultDescription());
        }
        // A tick that fell due during the cycle runs at once; the next wait
        // is for the following tick of the schedule.
        due = tickAfter(taken);
    }
}

void SyncManager::countIn(const SyncMetrics& metrics) {
    metrics_ = &metrics;
    reports_ = workTable(settings_.databaseSchema, "examReport", metrics.rows("examreport"));
    orders_ = workTable(settings_.databaseSchema, "examOrder", metrics.rows("examorder"));
}

Result<void> SyncManager::runSyncCycle(const StopContexts& stop) {
    if (metrics_) metrics_->cycles().inc();
    // Results that could not be written in an earlier cycle come first.
    writeBack_->retryOwed();
    if (!dbManager_.isConnected()) {
        logger_.warn(logline::kSyncCycleSkippedNotConnected);
        dbManager_.triggerReconnect();
        return {};
    }
    if (settings_.examReportSyncEnabled && reportsHandled_) {
        if (auto done = processExamReports(stop); !done) {
            logger_.error(logline::kReportBatchNotClaimed, "error", done.error());
            if (db::isDatabaseConnectionError(done.error())) dbManager_.triggerReconnect();
        }
    }
    if (settings_.examOrderSyncEnabled && ordersHandled_) {
        if (auto done = processExamOrders(stop); !done) {
            logger_.error(logline::kOrderBatchNotClaimed, "error", done.error());
            if (db::isDatabaseConnectionError(done.error())) dbManager_.triggerReconnect();
        }
    }
    return {};
}

void SyncManager::close() {
    for (const auto& handler : customerSyncs_) handler->close();
}

template <class Row, class Call>
void SyncManager::offer(const StopContexts& stop, Row& row, const OfferMessages& messages, Call call) {
    const auto& accession = accessionOf(row.record());
    for (const auto& handler : customerSyncs_) {
        // The stop cut the work before this handler: the row is given back
        // whole when it goes away.
        if (stop.work.cancelled()) return;
        logger_.debug(messages.processing, "accession_number", accession, "customer", handler->name());
        auto done = guarded(logger_, *handler, accession, row, messages.writeFailed, [&] { return call(*handler); });
        // A failure that the stop's cut caused is no failure of the handler:
        // the row goes back to waiting, and says so itself.
        if (!done && stop.work.cancelled()) return;
        if (metrics_) metrics_->handlerOutcome(handler->name(), done.has_value());
        if (!done) {
            logger_.error(messages.failed, "customer", handler->name(), "accession_number", accession, "error",
                          done.error());
        }
        // A row given back (its database went away) waits for a later cycle
        // to be offered to every handler again.
        if (row.released()) return;
    }
    row.settle();
}

Result<void> SyncManager::processExamReports(const StopContexts& stop) {
    if (stop.intake.cancelled()) return {};  // nothing new is claimed at the stop
    auto reports = fetchAndMarkExamReports(stop.work);
    if (!reports) return fail(wrap("fetching exam reports", reports.error()));
    if (reports->empty()) {
        logger_.debug(logline::kNoReportsWaiting);
        return {};
    }
    logger_.info(logline::kReportBatchStarting, "report_count", reports->size());
    std::vector<std::string> accessions;
    accessions.reserve(reports->size());
    for (const ClaimedReport& report : *reports) accessions.push_back(report.record().accessionNumber);
    for (const auto& handler : customerSyncs_) {
        if (handler->handlesExamReports()) handler->batchClaimed(stop.work, accessions);
    }
    // Rows not settled when the batch goes away (the stop cut the work) go
    // back to waiting.
    for (ClaimedReport& report : *reports) {
        heartbeat_.beat();
        offer(stop, report, kReportMessages,
              [&](CustomerSyncHandler& handler) { return handler.processExamReport(stop.work, report); });
    }
    return {};
}

Result<void> SyncManager::processExamOrders(const StopContexts& stop) {
    if (stop.intake.cancelled()) return {};
    auto orders = fetchAndMarkExamOrders(stop.work);
    if (!orders) return fail(wrap("fetching exam orders", orders.error()));
    if (orders->empty()) {
        logger_.debug(logline::kNoOrdersWaiting);
        return {};
    }
    logger_.info(logline::kOrderBatchStarting, "order_count", orders->size());
    std::vector<std::string> accessions;
    for (const ClaimedOrder& order : *orders) {
        if (order.record().accessionNumber) accessions.push_back(*order.record().accessionNumber);
    }
    for (const auto& handler : customerSyncs_) {
        if (handler->handlesExamOrders()) handler->batchClaimed(stop.work, accessions);
    }
    for (ClaimedOrder& order : *orders) {
        heartbeat_.beat();
        offer(stop, order, kOrderMessages,
              [&](CustomerSyncHandler& handler) { return handler.processExamOrder(stop.work, order); });
    }
    return {};
}

std::string SyncManager::waitingCondition() const {
    std::string condition = "issuer = 'P' AND if_flag = 0";
    if (settings_.syncDateTimeStart) condition += " AND create_date >= $1";
    return condition;
}

db::Params SyncManager::waitingParams() const {
    // The start time in whole seconds with its own offset; the database
    // reads it as the type of create_date.
    if (settings_.syncDateTimeStart) return {formatRFC3339(*settings_.syncDateTimeStart)};
    return {};
}

db::ClaimedRow SyncManager::claimedRow(const std::shared_ptr<const db::WorkTable>& table, std::int64_t id,
                                       const Context& work) const {
    return db::ClaimedRow(
        table, std::to_string(id), [manager = &dbManager_] { return manager->pool(); }, writeBack_, work, logger_);
}

Result<db::QueryResult> SyncManager::claimBatch(const std::shared_ptr<db::PGPool>& pool, const db::WorkTable& table,
                                                std::string_view columns) {
    // The claim has no time limit of its own: the pool bounds each of its
    // round trips by the statement time-out (DB_STATEMENT_TIMEOUT).
    const auto idsOf = [](const db::QueryResult& taken) {
        std::vector<std::string> ids;
        ids.reserve(static_cast<std::size_t>(taken.rows()));
        for (int row = 0; row < taken.rows(); ++row) ids.emplace_back(taken.text(row, 0));
        return ids;
    };
    const auto journalEntry = [&](const db::QueryResult& taken, const std::string& token) {
        return writeBack_->journal().claimedEntry(table.journal, idsOf(taken), token);
    };
    auto reply = db::claimInTransaction(
        *pool,
        db::Query{claimStatement(settings_.databaseSchema, table.name, waitingCondition(), columns), waitingParams()},
        std::nullopt, journalEntry, std::chrono::milliseconds::zero());
    if (!reply) return fail(reply.error());
    if (reply->journaled) writeBack_->journal().answered(*reply->journaled);
    if (!reply->commitInDoubt) return std::move(reply->rows);

    // The answer to COMMIT was lost: if the batch was taken, nobody works on
    // it now; give back the rows the claim still holds so that a cycle takes
    // them again. Until a server answers, that is owed, never dropped.
    (void)db::settleClaimInDoubt(*writeBack_, pool, table, idsOf(reply->rows), *reply, logger_);
    return fail(*reply->commitInDoubt);
}

Result<std::vector<ClaimedReport>> SyncManager::fetchAndMarkExamReports(const Context& work) {
    const auto pool = dbManager_.pool();
    if (!pool) return fail("database connection not available");
    auto rows = claimBatch(pool, *reports_, "id, accession_number, confirm_date_time, report, report_status");
    if (!rows) return fail(rows.error());

    std::vector<ClaimedReport> reports;
    reports.reserve(static_cast<std::size_t>(rows->rows()));
    for (int row = 0; row < rows->rows(); ++row) {
        auto report = readExamReport(*rows, row);
        if (!report) {
            failUnreadableRow(*rows, row, *reports_, report.error(), logline::kClaimedReportUnreadable,
                              logline::kReportResultNotWritten, work);
            continue;
        }
        logger_.debug(logline::kClaimedReportRead, "id", report->id, "accession_number", report->accessionNumber,
                      "report_status", report->reportStatus, "confirm_date_time", report->confirmDateTime);
        const std::int64_t id = report->id;
        reports.emplace_back(claimedRow(reports_, id, work), std::move(*report)).claimJournaled();
    }
    return reports;
}

Result<std::vector<ClaimedOrder>> SyncManager::fetchAndMarkExamOrders(const Context& work) {
    const auto pool = dbManager_.pool();
    if (!pool) return fail("database connection not available");
    auto rows = claimBatch(pool, *orders_, "id, accession_number, field1, study_code, order_control, order_datetime");
    if (!rows) return fail(rows.error());

    std::vector<ClaimedOrder> orders;
    orders.reserve(static_cast<std::size_t>(rows->rows()));
    for (int row = 0; row < rows->rows(); ++row) {
        auto order = readExamOrder(*rows, row);
        if (!order) {
            failUnreadableRow(*rows, row, *orders_, order.error(), logline::kClaimedOrderUnreadable,
                              logline::kOrderResultNotWritten, work);
            continue;
        }
        logger_.debug(logline::kClaimedOrderRead, "id", order->id, "accession_number", order->accessionNumber,
                      "order_control", order->orderControl, "order_datetime", order->orderDatetime);
        const std::int64_t id = order->id;
        orders.emplace_back(claimedRow(orders_, id, work), std::move(*order)).claimJournaled();
    }
    return orders;
}

void SyncManager::failUnreadableRow(const db::QueryResult& rows, int row, const db::WorkTable& table, const Error& why,
                                    std::string_view readFailedMessage, std::string_view writeFailedMessage,
                                    const Context& work) {
    // The id is the table's key and always readable; its text stands in otherwise.
    const std::string_view idText = rows.text(row, 0);
    const auto number = db::readInt64(idText);
    const auto logError = [&](std::string_view msg, const auto&... kv) {
        if (number) {
            logger_.error(msg, "id", *number, kv...);
        } else {
            logger_.error(msg, "id", idText, kv...);
        }
    };
    logError(readFailedMessage, "error", why);
    if (!number) return;
    db::ClaimedRow claimed = claimedRow(&table == reports_.get() ? reports_ : orders_, *number, work);
    if (auto written = claimed.finish(db::RowResult::Failed, &why); !written && !is(written.error(), db::kWorkCutTag)) {
        logError(writeFailedMessage, "result", db::resultCode(db::RowResult::Failed), "error", written.error());
    }
}

}  // namespace tavrin::custom
