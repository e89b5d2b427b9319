#include "custom/sync/sync_manager.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "common/db/pg_values.hpp"
#include "common/fault.hpp"

namespace tavrin::custom {

namespace {

// The result code of a claimed row that cannot be read or whose handler
// faulted: failed.
constexpr std::int64_t kFailedRowResult = 2;

// Column readers for the claimed rows.
Result<std::string> requiredText(const db::QueryResult& rows, int row, int column) {
    if (rows.isNull(row, column)) {
        return fail(fmt::format("cannot read NULL from column {} into a required field", rows.columnName(column)));
    }
    return std::string(rows.text(row, column));
}

Result<ZonedTime> requiredTime(const db::QueryResult& rows, int row, int column) {
    auto text = requiredText(rows, row, column);
    if (!text) return fail(text.error());
    auto time = db::readTimestamp(*text);
    if (!time) return fail(wrap(fmt::format("column {}", rows.columnName(column)), time.error()));
    return time;
}

Result<std::optional<ZonedTime>> optionalTime(const db::QueryResult& rows, int row, int column) {
    if (rows.isNull(row, column)) return std::optional<ZonedTime>();
    auto time = requiredTime(rows, row, column);
    if (!time) return fail(time.error());
    return std::optional<ZonedTime>(*time);
}

Result<std::int64_t> requiredID(const db::QueryResult& rows, int row) {
    auto text = requiredText(rows, row, 0);
    if (!text) return fail(text.error());
    auto id = db::readInt64(*text);
    if (!id) return fail(wrap("column id", id.error()));
    return id;
}

// id, accession_number, confirm_date_time, report, report_status
Result<ExamReport> readExamReport(const db::QueryResult& rows, int row) {
    ExamReport report;
    auto id = requiredID(rows, row);
    if (!id) return fail(id.error());
    report.ID = *id;
    auto accession = requiredText(rows, row, 1);
    if (!accession) return fail(accession.error());
    report.AccessionNumber = std::move(*accession);
    auto confirmed = requiredTime(rows, row, 2);
    if (!confirmed) return fail(confirmed.error());
    report.ConfirmDateTime = *confirmed;
    auto text = requiredText(rows, row, 3);
    if (!text) return fail(text.error());
    report.Report = std::move(*text);
    report.ReportStatus = rows.value(row, 4);
    return report;
}

// id, accession_number, field1, study_code, order_control, order_datetime
Result<ExamOrder> readExamOrder(const db::QueryResult& rows, int row) {
    ExamOrder order;
    auto id = requiredID(rows, row);
    if (!id) return fail(id.error());
    order.ID = *id;
    order.AccessionNumber = rows.value(row, 1);
    order.Field1 = rows.value(row, 2);
    order.StudyCode = rows.value(row, 3);
    auto control = requiredText(rows, row, 4);
    if (!control) return fail(control.error());
    order.OrderControl = std::move(*control);
    auto ordered = optionalTime(rows, row, 5);
    if (!ordered) return fail(ordered.error());
    order.OrderDatetime = *ordered;
    return order;
}

// Claims up to a batch of waiting rows of `table` and returns `columns` of
// them, lowest id first. Rows that another claimant holds at this moment are
// skipped rather than waited for, and the update takes a row only while it is
// still waiting, so concurrent claimants never share a row.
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
        ") SELECT {4} FROM claimed ORDER BY id ASC",
        schema, table, condition, kSyncBatchSize, columns);
}

// Runs one handler call; a fault escaping it becomes an error line, the row
// is marked failed (`markFailed`), and the loop goes on with the next handler.
template <class Call, class MarkFailed>
Result<void> guarded(const log::Logger& logger, const CustomerSyncHandler& handler,
                     const std::optional<std::string>& accessionNumber, Call&& call, MarkFailed&& markFailed) {
    try {
        return call();
    } catch (...) {
        logger.error("❌ Recovered from panic in customer sync", "customer", handler.GetName(), "accession_number",
                     accessionNumber, "panic", currentFaultDescription());
    }
    try {
        markFailed();
    } catch (...) {
        logger.error("❌ Recovered from panic in customer sync", "customer", handler.GetName(), "accession_number",
                     accessionNumber, "panic", currentFaultDescription());
    }
    return {};
}

}  // namespace

SyncManager::SyncManager(db::DBConnectionManager& dbManager, Config cfg, log::Logger logger,
                         std::vector<std::unique_ptr<CustomerSyncHandler>> customerSyncs,
                         CustomerSyncFactory syncFactory)
    : dbManager_(dbManager),
      cfg_(std::move(cfg)),
      logger_(std::move(logger)),
      customerSyncs_(std::move(customerSyncs)),
      syncFactory_(std::move(syncFactory)) {}

Result<std::unique_ptr<SyncManager>> NewSyncManager(const Context& ctx, const log::Logger& logger,
                                                    db::DBConnectionManager& dbManager, const Config& cfg) {
    Config copy = cfg;
    CustomerSyncFactory factory(logger, copy);
    if (!dbManager.GetPool()) return fail("database connection not available");

    // Handlers ask for the manager's pool of the moment before each
    // statement, so a pool rebuilt after a lost connection reaches them too.
    PoolSource currentPool = [&dbManager] { return dbManager.GetPool(); };
    auto handlers = factory.CreateCustomerSyncs(ctx, std::move(currentPool));
    if (!handlers) return fail(wrap("initializing customer syncs", handlers.error()));

    logger.info("ℹ️ initialized customer syncs", "count", handlers->size());
    for (const auto& handler : *handlers) logger.info("ℹ️ customer sync enabled", "name", handler->GetName());
    return std::make_unique<SyncManager>(dbManager, std::move(copy), logger, std::move(*handlers), std::move(factory));
}

Result<void> SyncManager::RunSyncLoop(const Context& ctx) {
    using Clock = std::chrono::steady_clock;
    const auto interval = std::chrono::duration_cast<Clock::duration>(cfg_.SyncInterval);
    if (interval <= Clock::duration::zero()) return fail("sync interval must be positive");

    const auto start = Clock::now();
    // The first tick of the fixed schedule after `t`.
    const auto tickAfter = [&](Clock::time_point t) { return start + ((t - start) / interval + 1) * interval; };
    logger_.info("ℹ️ starting sync loop", "interval", cfg_.SyncInterval, "examreport_sync",
                 cfg_.ExamReportSyncEnabled, "examorder_sync", cfg_.ExamOrderSyncEnabled);

    auto due = start + interval;
    while (true) {
        if (const auto now = Clock::now(); due > now) ctx.sleepFor(due - now);
        if (ctx.done()) {
            logger_.info("ℹ️ sync loop stopped", "reason", "context cancelled");
            return fail(ctx.err());
        }
        const auto taken = Clock::now();
        try {
            (void)RunSyncCycle(ctx);
        } catch (...) {
            logger_.error("❌ Recovered from panic in RunSyncCycle", "panic", currentFaultDescription());
        }
        // A tick that fell due during the cycle runs at once; the next wait
        // is for the following tick of the schedule.
        due = tickAfter(taken);
    }
}

Result<void> SyncManager::RunSyncCycle(const Context& ctx) {
    if (!dbManager_.IsConnected()) {
        logger_.warn("⚠️ database not connected, skipping sync cycle");
        dbManager_.TriggerReconnect();
        return {};
    }
    if (cfg_.ExamReportSyncEnabled) {
        if (auto done = processExamReports(ctx); !done) {
            logger_.error("❌ failed to process exam reports", "error", done.error());
            if (db::isDatabaseConnectionError(done.error())) dbManager_.TriggerReconnect();
        }
    }
    if (cfg_.ExamOrderSyncEnabled) {
        if (auto done = processExamOrders(ctx); !done) {
            logger_.error("❌ failed to process exam orders", "error", done.error());
            if (db::isDatabaseConnectionError(done.error())) dbManager_.TriggerReconnect();
        }
    }
    return {};
}

void SyncManager::Close() {
    for (const auto& handler : customerSyncs_) handler->Close();
}

Result<void> SyncManager::processExamReports(const Context& ctx) {
    auto reports = fetchAndMarkExamReports(ctx);
    if (!reports) return fail(wrap("fetching exam reports", reports.error()));
    if (reports->empty()) {
        logger_.debug("⚙️ no exam reports to process");
        return {};
    }
    logger_.info("ℹ️ processing exam reports", "report_count", reports->size());
    for (const ExamReport& report : *reports) {
        const std::optional<std::string> accession = report.AccessionNumber;
        for (const auto& handler : customerSyncs_) {
            if (!handler->IsEnabled()) continue;
            logger_.debug("⚙️ processing report for customer", "accession_number", report.AccessionNumber, "customer",
                          handler->GetName());
            auto done = guarded(
                logger_, *handler, accession, [&] { return handler->ProcessExamReport(ctx, report); },
                [&] { failFaultedRow(ctx, "examReport", report.ID, "❌ failed to update exam report result"); });
            if (!done) {
                logger_.error("❌ customer sync failed", "customer", handler->GetName(), "accession_number",
                              report.AccessionNumber, "error", done.error());
            }
        }
    }
    return {};
}

Result<void> SyncManager::processExamOrders(const Context& ctx) {
    auto orders = fetchAndMarkExamOrders(ctx);
    if (!orders) return fail(wrap("fetching exam orders", orders.error()));
    if (orders->empty()) {
        logger_.debug("⚙️ no exam orders to process");
        return {};
    }
    logger_.info("ℹ️ processing exam orders", "order_count", orders->size());
    for (const ExamOrder& order : *orders) {
        for (const auto& handler : customerSyncs_) {
            if (!handler->IsEnabled()) continue;
            logger_.debug("⚙️ processing order for customer", "accession_number", order.AccessionNumber, "customer",
                          handler->GetName());
            // Each handler works on its own copy.
            auto done = guarded(
                logger_, *handler, order.AccessionNumber, [&] { return handler->ProcessExamOrder(ctx, order); },
                [&] { failFaultedRow(ctx, "examOrder", order.ID, "❌ failed to update exam order result"); });
            if (!done) {
                logger_.error("❌ customer sync failed for order", "customer", handler->GetName(), "accession_number",
                              order.AccessionNumber, "error", done.error());
            }
        }
    }
    return {};
}

std::string SyncManager::waitingCondition() const {
    std::string condition = "issuer = 'P' AND if_flag = 0";
    if (cfg_.SyncDateTimeStart) condition += " AND create_date >= $1";
    return condition;
}

db::Params SyncManager::waitingParams() const {
    // The start time in whole seconds with its own offset; the database
    // reads it as the type of create_date.
    if (cfg_.SyncDateTimeStart) return {formatRFC3339(*cfg_.SyncDateTimeStart)};
    return {};
}

void SyncManager::failUnreadableRow(const Context& ctx, const std::shared_ptr<db::PgPool>& pool,
                                    std::string_view table, std::string_view id, const Error& why,
                                    std::string_view readFailedMessage, std::string_view writeFailedMessage) {
    // The id is the table's key and always readable; its text stands in otherwise.
    const auto number = db::readInt64(id);
    const auto logError = [&](std::string_view msg, const auto&... kv) {
        if (number) {
            logger_.error(msg, "id", *number, kv...);
        } else {
            logger_.error(msg, "id", id, kv...);
        }
    };
    logError(readFailedMessage, "error", why);
    auto written =
        pool->exec(ctx, fmt::format("UPDATE {}.{} SET result = $1 WHERE id = $2", cfg_.DatabaseSchema, table),
                   {std::to_string(kFailedRowResult), std::string(id)});
    if (!written) logError(writeFailedMessage, "result", kFailedRowResult, "error", written.error());
}

void SyncManager::failFaultedRow(const Context& ctx, std::string_view table, std::int64_t id,
                                 std::string_view writeFailedMessage) {
    const auto pool = dbManager_.GetPool();
    if (!pool) {
        logger_.error(writeFailedMessage, "id", id, "result", kFailedRowResult, "error",
                      "database connection not available");
        return;
    }
    auto written =
        pool->exec(ctx, fmt::format("UPDATE {}.{} SET result = $1 WHERE id = $2", cfg_.DatabaseSchema, table),
                   {std::to_string(kFailedRowResult), std::to_string(id)});
    if (!written) logger_.error(writeFailedMessage, "id", id, "result", kFailedRowResult, "error", written.error());
}

Result<std::vector<ExamReport>> SyncManager::fetchAndMarkExamReports(const Context& ctx) {
    const auto pool = dbManager_.GetPool();
    if (!pool) return fail("database connection not available");
    auto rows = pool->exec(ctx,
                           claimStatement(cfg_.DatabaseSchema, "examReport", waitingCondition(),
                                          "id, accession_number, confirm_date_time, report, report_status"),
                           waitingParams());
    if (!rows) return fail(rows.error());

    std::vector<ExamReport> reports;
    reports.reserve(static_cast<std::size_t>(rows->rows()));
    for (int row = 0; row < rows->rows(); ++row) {
        auto report = readExamReport(*rows, row);
        if (!report) {
            failUnreadableRow(ctx, pool, "examReport", rows->text(row, 0), report.error(),
                              "❌ failed to read claimed exam report", "❌ failed to update exam report result");
            continue;
        }
        logger_.debug("⚙️ fetched exam report", "id", report->ID, "accession_number", report->AccessionNumber,
                      "report_status", report->ReportStatus, "confirm_date_time", report->ConfirmDateTime);
        reports.push_back(std::move(*report));
    }
    return reports;
}

Result<std::vector<ExamOrder>> SyncManager::fetchAndMarkExamOrders(const Context& ctx) {
    const auto pool = dbManager_.GetPool();
    if (!pool) return fail("database connection not available");
    auto rows = pool->exec(ctx,
                           claimStatement(cfg_.DatabaseSchema, "examOrder", waitingCondition(),
                                          "id, accession_number, field1, study_code, order_control, order_datetime"),
                           waitingParams());
    if (!rows) return fail(rows.error());

    std::vector<ExamOrder> orders;
    orders.reserve(static_cast<std::size_t>(rows->rows()));
    for (int row = 0; row < rows->rows(); ++row) {
        auto order = readExamOrder(*rows, row);
        if (!order) {
            failUnreadableRow(ctx, pool, "examOrder", rows->text(row, 0), order.error(),
                              "❌ failed to read claimed exam order", "❌ failed to update exam order result");
            continue;
        }
        logger_.debug("⚙️ fetched exam order", "id", order->ID, "accession_number", order->AccessionNumber,
                      "order_control", order->OrderControl, "order_datetime", order->OrderDatetime);
        orders.push_back(std::move(*order));
    }
    return orders;
}

}  // namespace tavrin::custom
