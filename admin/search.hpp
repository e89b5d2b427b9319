#pragma once

// The console's search: the rows of every work table that carry an exact
// accession number or patient id.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "admin/admin_database.hpp"

namespace tavrin::admin {

struct SearchHit {
    std::string table;
    std::int64_t id = 0;
    std::optional<std::string> accessionNumber;
    std::optional<std::string> patientID;
    std::optional<std::string> patientName;
    std::string state;       // waiting, claimed, stuck, done, failed, skipped
    std::string createDate;  // RFC 3339, local
};

// The rows whose accession number or patient id is exactly `term`: orders by
// accession_number or patient_id, reports by accession_number, locations by
// id_location. Newest first (create_date, then id), at most `limit`.
Result<std::vector<SearchHit>> searchRows(AdminDatabase& db, std::string_view term, std::int64_t limit,
                                          std::chrono::seconds stuckAfter);

}  // namespace tavrin::admin
