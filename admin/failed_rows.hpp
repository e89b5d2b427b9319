#pragma once

// `failed`: the rows whose last outcome was a failure (result 2), newest
// first, with the journal's time and error text.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "admin/admin_database.hpp"
#include "admin/command_line.hpp"

namespace tavrin::admin {

struct FailedRow {
    std::string table;
    std::int64_t id = 0;
    std::optional<std::string> accessionNumber;
    std::optional<std::string> issuer;
    std::int64_t claims = 0;
    std::optional<std::string> finishedAt;  // RFC 3339, local; nullopt without a journal entry
    std::string createDate;                 // RFC 3339, local
    std::optional<std::string> error;
};

// The failed rows of `cmd.table` (or of every work table) finished at or
// after `cmd.since`, newest first (finish time, or create_date without a
// journal entry; then id), at most `cmd.limit`.
Result<std::vector<FailedRow>> readFailedRows(AdminDatabase& db, const Command& cmd);

nlohmann::ordered_json failedJSON(const std::vector<FailedRow>& rows);
std::string failedText(const std::vector<FailedRow>& rows);

}  // namespace tavrin::admin
