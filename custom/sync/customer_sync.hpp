#pragma once

// The contract between the sync loop and the customer handlers: what a
// handler is, its configuration, and the skip sentinel.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "common/context.hpp"
#include "common/db/pg_pool.hpp"
#include "common/error.hpp"
#include "common/records/exam_order.hpp"
#include "custom/models.hpp"

namespace tavrin::custom {

// A connector returns this (possibly wrapped) when an item needs no work and
// its result must not be touched.
inline constexpr ErrorTag kSkipProcessingTag{"skip processing"};
inline Error ErrSkipProcessing() { return Error("skip processing - no result update needed", kSkipProcessingTag); }
inline bool isSkip(const Error& err) { return is(err, kSkipProcessingTag); }

// How a handler reaches the middleware database: it asks for the connection
// manager's current pool before each statement, so it keeps working after the
// manager has replaced a lost pool. Null while no pool is available.
using PoolSource = std::function<std::shared_ptr<db::PgPool>()>;

// Handler types.
using GenericSyncType = std::string;
inline constexpr std::string_view kTypeTorvalenReport = "torvalen_report";
inline constexpr std::string_view kTypeTorvalenOrder = "torvalen_order";
inline constexpr std::string_view kTypeRaveloReport = "ravelo_report";
inline constexpr std::string_view kTypeAPI = "api";
inline constexpr std::string_view kTypeFile = "file";

struct CustomerSyncConfig {
    std::string Name;
    bool Enabled = false;
    GenericSyncType Type;
    std::int64_t TimeCorrection = 0;  // hours added to every time value written out
    std::map<std::string, std::string> Config;
};

struct CustomerConfig {
    std::string Name;
    bool Enabled = false;
    std::string DatabaseURL;
    std::int64_t TimeCorrection = 0;
};

class CustomerSyncHandler {
public:
    virtual ~CustomerSyncHandler() = default;
    virtual void Close() = 0;
    virtual CustomerConfig GetConfig() const = 0;
    virtual std::string GetName() const = 0;
    virtual bool IsEnabled() const = 0;
    virtual Result<void> ProcessExamOrder(const Context& ctx, ExamOrder order) = 0;
    virtual Result<void> ProcessExamReport(const Context& ctx, const ExamReport& report) = 0;
};

}  // namespace tavrin::custom
