#pragma once

// One work row as the console shows it: its fields, its state, what the
// journal and the requeue history say happened to it, and what it produced.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "admin/admin_database.hpp"

namespace tavrin::admin {

struct JournalEvent {
    std::string at;                    // RFC 3339, local
    std::string what;                  // "claimed", "delivered", "failed", "finished without outcome", "requeued"
    std::optional<std::string> by;     // requeued: who did it (none for requeues made before it was recorded)
    std::optional<std::string> error;  // failed: the error text
};

struct RowDetail {
    std::string table;
    std::int64_t id = 0;
    std::vector<std::pair<std::string, std::optional<std::string>>> fields;  // every column, in table order
    std::string state;  // waiting, claimed, stuck, done, failed, skipped
    std::int64_t claims = 0;
    // Oldest first: each requeue with the outcome it replaced, then the
    // journal's last claim and outcome.
    std::vector<JournalEvent> history;
    // What a delivered row made that can be named, label -> value
    // (e.g. "FHIR ServiceRequest" -> its id), from the row's own fields.
    std::vector<std::pair<std::string, std::string>> produced;
    bool requeueable = false;  // what requeue would take now: neither in hand (claimed, not stuck) nor waiting
};

// The row `id` of work table `table`; nullopt when there is no such row (or
// no such work table).
Result<std::optional<RowDetail>> readRow(AdminDatabase& db, std::string_view table, std::int64_t id,
                                         std::chrono::seconds stuckAfter);

}  // namespace tavrin::admin
