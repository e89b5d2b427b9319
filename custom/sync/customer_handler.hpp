#pragma once

// What every customer handler does around its connector: find the report's
// exam order, run the connector, turn its outcome into the row's result code
// (1 synced, 2 failed, untouched on a skip) and log. A connector derives from
// ReportHandler or OrderHandler and only says what it does with a report or
// an order; the other kind is left alone.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.hpp"
#include "common/error.hpp"
#include "common/log/logger.hpp"
#include "common/records/exam_order.hpp"
#include "custom/models.hpp"
#include "custom/sync/customer_sync.hpp"
#include "custom/sync/middleware_database.hpp"

namespace tavrin::custom {

// Record a connector's outcome in the row: 1 when done, 2 on an error
// (returned unchanged), nothing on a skip (returned as success). `logger`
// carries the handler's "customer" and "type".
Result<void> settleReport(ClaimedReport& report, Result<Handled> outcome, const log::Logger& logger);
Result<void> settleOrder(ClaimedOrder& order, Result<Handled> outcome, const log::Logger& logger);

// The service logger with the handler's "customer" and "type" bound to every
// line: what a handler and the parts made for it log with.
log::Logger handlerLogger(const log::Logger& service, std::string_view type);

class CustomerHandler : public CustomerSyncHandler {
public:
    void close() override {}
    std::string name() const override { return type_; }
    void batchClaimed(const Context& ctx, const std::vector<std::string>& accessions) override;

protected:
    // `type` is the handler's type, which names it too. `logger` is the
    // service logger; the handler binds "customer" and "type".
    CustomerHandler(std::string_view type, MiddlewareDatabase middleware, const log::Logger& logger);

    const std::string type_;
    const MiddlewareDatabase middleware_;
    const log::Logger logger_;
};

// A handler that works on reports; it leaves orders alone with a debug line.
class ReportHandler : public CustomerHandler {
public:
    bool handlesExamReports() const final { return true; }
    bool handlesExamOrders() const final { return false; }
    Result<void> processExamReport(const Context& ctx, ClaimedReport& report) final;
    Result<void> processExamOrder(const Context& ctx, ClaimedOrder& order) final;

protected:
    using CustomerHandler::CustomerHandler;

    // The connector's work on one report whose exam order was found (its
    // Field1 and StudyCode filled).
    virtual Result<Handled> syncReport(const Context& ctx, const ExamReport& report, const ExamOrder& order) = 0;

private:
    Result<ExamOrder> fetchExamOrder(const Context& ctx, const std::string& accessionNumber) const;
};

// A handler that works on orders; a report is success at once, with nothing
// read, written or logged.
class OrderHandler : public CustomerHandler {
public:
    bool handlesExamReports() const final { return false; }
    bool handlesExamOrders() const final { return true; }
    Result<void> processExamReport(const Context& ctx, ClaimedReport& report) final;
    Result<void> processExamOrder(const Context& ctx, ClaimedOrder& order) final;

protected:
    using CustomerHandler::CustomerHandler;

    // The connector's work on its own copy of one order.
    virtual Result<Handled> syncOrder(const Context& ctx, ExamOrder order) = 0;
};

}  // namespace tavrin::custom
