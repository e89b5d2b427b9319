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

// Which failed rows to read, and which page of them.
struct FailedFilter {
    std::optional<std::string> table;          // one of kWorkTables; none: every work table
    std::optional<TimeArgument> since, until;  // on the finish time: since <= time < until
    std::optional<std::string> accession;      // exact accession number
    std::optional<std::string> errorText;      // case-insensitive substring of the error text, taken literally
    std::int64_t limit = kDefaultFailedLimit;
    std::int64_t offset = 0;
};

// The failed rows the filter chooses, newest first: by the time of the
// failure the journal records (its finished_at), or by create_date for a row
// whose failure the journal does not record (no entry, or one lost); then by
// id. At most `filter.limit`, after skipping `filter.offset`.
Result<std::vector<FailedRow>> readFailedRows(AdminDatabase& db, const FailedFilter& filter);

// The CLI's `failed`: the rows of `cmd.table` (or of every work table)
// finished at or after `cmd.since`, at most `cmd.limit`.
Result<std::vector<FailedRow>> readFailedRows(AdminDatabase& db, const Command& cmd);

nlohmann::ordered_json failedJSON(const std::vector<FailedRow>& rows);
std::string failedText(const std::vector<FailedRow>& rows);

}  // namespace tavrin::admin
