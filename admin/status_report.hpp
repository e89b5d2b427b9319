#pragma once

// `status`: how many rows of each work table wait, are claimed (and of those,
// stuck), were done or failed today, and how long the oldest has waited.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "admin/admin_database.hpp"

namespace tavrin::admin {

struct RowCounts {
    std::int64_t waiting = 0;
    std::int64_t claimed = 0;
    std::int64_t stuck = 0;
    std::int64_t doneToday = 0;
    std::int64_t failedToday = 0;
    std::optional<std::int64_t> oldestWaitingSeconds;

    void add(const RowCounts& other);
};

struct TableStatus {
    std::string table;
    RowCounts total;
    std::map<std::string, RowCounts> byIssuer;  // "H", "P", … ("" for a row without issuer)
};

Result<std::vector<TableStatus>> readStatus(AdminDatabase& db, std::chrono::seconds stuckAfter);

nlohmann::ordered_json statusJSON(const std::vector<TableStatus>& tables, std::chrono::seconds stuckAfter);
std::string statusText(const std::vector<TableStatus>& tables, std::chrono::seconds stuckAfter);

}  // namespace tavrin::admin
