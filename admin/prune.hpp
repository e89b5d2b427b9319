#pragma once

// `prune`: deletes the row journal entries, and the requeue history, whose
// last event is older than the retention. An entry of a row in hand (claimed
// and not finished) is never deleted: its claim token settles a claim in doubt.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "admin/admin_database.hpp"
#include "admin/command_line.hpp"
#include "common/log/logger.hpp"

namespace tavrin::admin {

// JOURNAL_RETENTION when it is not set.
inline constexpr std::chrono::seconds kDefaultJournalRetention{90 * 24 * 3600};
// Entries deleted per statement, each its own transaction, so that locks stay short.
inline constexpr std::int64_t kPruneBatch = 10000;

// How old what is deleted must be: --older-than, else JOURNAL_RETENTION (a
// DURATION; default 90d). Nullopt when the setting is "0" or "off".
Result<std::optional<std::chrono::seconds>> pruneRetention(const Command& cmd);

struct PruneOutcome {
    std::chrono::seconds olderThan{0};
    std::string cutoff;                         // RFC 3339, local: what ended before this went
    std::int64_t journalEntries = 0;            // deleted from row_journal
    std::optional<std::int64_t> requeueEvents;  // deleted from row_requeue; nullopt without that table
};

// Deletes, `batch` at a time: journal entries not in hand whose latest time
// (claimed, finished or requeued) is before now() - olderThan, and requeue
// history older than that. Logs one line with the counts.
Result<PruneOutcome> pruneJournal(AdminDatabase& db, std::chrono::seconds olderThan, const log::Logger& logger,
                                  std::int64_t batch = kPruneBatch);

nlohmann::ordered_json pruneJSON(const PruneOutcome& outcome);
std::string pruneText(const PruneOutcome& outcome);
// What `prune` says when the retention is off.
nlohmann::ordered_json pruneOffJSON();
std::string pruneOffText();

}  // namespace tavrin::admin
