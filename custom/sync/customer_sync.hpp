#pragma once

// The contract between the sync loop and the customer handlers: what a
// handler is, the claimed rows it is given, and what a connector did with one.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.hpp"
#include "common/db/claimed_row.hpp"
#include "common/db/pg_pool.hpp"
#include "common/error.hpp"
#include "common/records/exam_order.hpp"
#include "custom/models.hpp"

namespace tavrin::custom {

// What a connector did with an item: its work is done (the row gets result
// 1), or the item needed no work and its result must not be touched.
enum class Handled { Done, Skipped };

// How a handler reaches the middleware database: it asks for the connection
// manager's current pool before each statement, so it keeps working after the
// manager has replaced a lost pool. Null while no pool is available.
using PoolSource = db::PoolSource;

// The handler types: each handler's name and the "type" of its log lines.
inline constexpr std::string_view kTypeTorvalenReport = "torvalen_report";
inline constexpr std::string_view kTypeTorvalenOrder = "torvalen_order";
inline constexpr std::string_view kTypeRaveloReport = "ravelo_report";

// A row the sync loop claimed, with the record read from it. A handler
// records the row's result through it (writeResult), which gets the write
// through a lost connection and, when the stop cut the work, gives the row
// back instead of failing it.
using ClaimedReport = db::Claimed<ExamReport>;
using ClaimedOrder = db::Claimed<ExamOrder>;

class CustomerSyncHandler {
public:
    virtual ~CustomerSyncHandler() = default;
    // Releases what the handler owns; called once, after the sync loop ended.
    virtual void close() = 0;
    virtual std::string name() const = 0;
    // Whether the handler does any work for reports and for orders: a kind
    // that no handler takes is not claimed at all.
    virtual bool handlesExamReports() const = 0;
    virtual bool handlesExamOrders() const = 0;
    // `ctx` is the work context: the stop cancels it when its drain deadline
    // passes. Each handler works on its own copy of an order.
    virtual Result<void> processExamOrder(const Context& ctx, ClaimedOrder& order) = 0;
    virtual Result<void> processExamReport(const Context& ctx, ClaimedReport& report) = 0;
    // A batch of the kind the handler takes was claimed and is about to be
    // offered, row by row: what the handler reads about each row's accession
    // number may be read for all of them at once.
    virtual void batchClaimed(const Context& /*ctx*/, const std::vector<std::string>& /*accessions*/) {}
};

}  // namespace tavrin::custom
