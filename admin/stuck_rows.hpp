#pragma once

// Stuck rows: taken by a service longer ago than the threshold and never
// finished. Most likely their service died or lost its connection while the
// row was in hand; requeueing puts them back to waiting.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "admin/admin_database.hpp"
#include "admin/failed_rows.hpp"

namespace tavrin::admin {

struct StuckRow {
    std::string table;
    std::int64_t id = 0;
    std::optional<std::string> accessionNumber;
    std::optional<std::string> issuer;
    std::int64_t claims = 0;
    std::string claimedSince;  // RFC 3339, local: the journal's claim time, or create_date without an entry
};

// The stuck rows the filter's table and accession number choose (its times
// apply to the claim time; a filter on error text chooses none: a stuck row
// has no failure of its own), longest stuck first, at most `limit`.
Result<std::vector<StuckRow>> readStuckRows(AdminDatabase& db, const FailedFilter& filter,
                                            std::chrono::seconds stuckAfter, std::int64_t limit);

}  // namespace tavrin::admin
