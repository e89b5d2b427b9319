#pragma once

// `requeue`: puts chosen rows back to waiting (if_flag 0, result 0) so the
// services take them up again. Everything happens in one transaction with
// the rows locked, and either every chosen row is requeued or none is.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "admin/admin_database.hpp"
#include "admin/command_line.hpp"
#include "common/log/logger.hpp"

namespace tavrin::admin {

struct SelectedRow {
    std::string table;
    std::int64_t id = 0;
    std::optional<std::string> accessionNumber;
    std::optional<std::string> issuer;
    // What the row was: waiting, claimed (not stuck), stuck, done, failed,
    // or skipped (finished without an outcome).
    std::string state;
};

struct RequeueOutcome {
    enum class Kind { Requeued, NothingMatched, Refused };
    Kind kind = Kind::Requeued;
    bool dryRun = false;
    std::vector<SelectedRow> rows;       // the rows chosen (requeued unless refused or a dry run)
    std::vector<SelectedRow> inFlight;   // Refused: the rows claimed and not stuck
    std::vector<std::string> unmatched;  // Refused: ids or accession numbers that matched no row
};

// Chooses the rows as `cmd` says, refuses when a chosen row is claimed and
// not stuck or when a given id or accession number matches nothing, and
// otherwise requeues them (rolled back under --dry-run), journals
// requeued_at and who did it (commandRequeuer()), notes each row in the
// requeue history (row_requeue) and logs one line per row with `logger`.
Result<RequeueOutcome> requeueRows(AdminDatabase& db, const Command& cmd, const log::Logger& logger);

// A row named by its table and id.
struct RowRef {
    std::string table;
    std::int64_t id = 0;
};

// Requeues exactly the rows named, with the rules of requeueRows: one
// transaction, refused as a whole when a row is claimed and not stuck or
// does not exist (an unknown table included; named "table:id" in
// `unmatched`). `by` is recorded as who did it; a dry run rolls everything
// back and logs nothing.
Result<RequeueOutcome> requeueChosen(AdminDatabase& db, const std::vector<RowRef>& rows,
                                     std::chrono::seconds stuckAfter, std::string_view by, bool dryRun,
                                     const log::Logger& logger);

// Who requeues from the command line: "command:<unix user>".
std::string commandRequeuer();

nlohmann::ordered_json requeueJSON(const RequeueOutcome& outcome);
std::string requeueText(const RequeueOutcome& outcome);

}  // namespace tavrin::admin
