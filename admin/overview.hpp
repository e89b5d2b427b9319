#pragma once

// The console's overview: each work table's counts (as `status` gives them),
// the last 24 hours of outcomes from the row journal, and the newest failures.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "admin/admin_database.hpp"
#include "admin/failed_rows.hpp"
#include "admin/status_report.hpp"

namespace tavrin::admin {

// The outcomes the journal holds for one hour.
struct HourCount {
    std::string hourStart;  // RFC 3339, local
    std::int64_t delivered = 0;
    std::int64_t failed = 0;
};

inline constexpr std::int64_t kNewestFailures = 10;

struct Overview {
    std::vector<TableStatus> tables;        // as readStatus gives them (byIssuer always has "H" and "P")
    std::vector<HourCount> lastDay;         // 24 hours, oldest first, every work table together
    std::vector<FailedRow> newestFailures;  // at most kNewestFailures
};

// The 24 hours up to now, the current (begun) hour last. Counts each row's
// last outcome in the hour it was written (the journal keeps no earlier one).
Result<std::vector<HourCount>> readLastDay(AdminDatabase& db);

Result<Overview> readOverview(AdminDatabase& db, std::chrono::seconds stuckAfter);

}  // namespace tavrin::admin
