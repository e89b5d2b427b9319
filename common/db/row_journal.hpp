#pragma once

// The row journal: what became of each claimed row of a work table, kept in
// the side table row_journal of the work tables' schema (db/middleware.sql),
// for the operators' view. The work tables stay the truth about a row
// (if_flag, result); the journal adds when and why: the time of the last
// claim, the time and outcome of the last finish, the error text of the last
// failure, and how often the row was claimed.
//
// An entry travels in the round trip of the row's own statement where there
// is one (see WriteBack::run and claimInTransaction), so journaling costs no
// extra wait on the database; otherwise it is one statement of its own, on
// the same pool, under a short time limit. Either way it is best-effort:
// never retried and never owed, and an entry that fails never fails, and
// never undoes, the row's own statement. A failed entry is logged at warn
// level; a missing journal table (a database whose schema predates it) is
// logged only once for the life of the journal, and entries are then left
// out for a minute before the table is looked for again.
//
// A claim's entry also stores the claim's token (claim_token), the claimant's
// own random mark of that one claim: it lets a claim whose commit lost its
// answer be settled by what the database holds (see settleClaimInDoubt). A
// journal table without that column (a schema from before it) is noted like
// a missing table, and claims are journaled without a token meanwhile.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/db/pg_connection.hpp"
#include "common/db/pg_pool.hpp"
#include "common/error.hpp"
#include "common/log/logger.hpp"

namespace tavrin::db {

// The result a row finished with when no outcome was written (the work left
// it untouched).
inline constexpr std::int64_t kJournalNoOutcome = 0;

// The longest error text kept, in bytes; a longer one is cut on a character
// boundary.
inline constexpr std::size_t kJournalErrorLimit = 2000;

// `text` cut to at most `limit` bytes without splitting a UTF-8 sequence.
std::string cutUTF8(std::string_view text, std::size_t limit);

// Whether a claim's entry (from claimedEntry) stores its token.
bool carriesClaimToken(const Query& entry);

// The row ids as a PostgreSQL array literal ("{1,2,3}"), for a bigint[]
// parameter.
std::string idArray(const std::vector<std::string>& ids);

// Where a work table's rows are journaled: the schema that holds row_journal
// and the table's name (stored in lower case, e.g. "examorder").
struct JournalTarget {
    std::string schema;
    std::string table;
};

class RowJournal {
public:
    // `logger` reports failed entries, and masks the error texts stored, as
    // its lines mask them.
    explicit RowJournal(log::Logger logger,
                        std::chrono::milliseconds statementTimeout = std::chrono::milliseconds(1'000));

    // The entries; none (nullopt) when `target` names no journal or the
    // journal table was found missing a moment ago.
    //
    // The rows `ids` were claimed: claimed now, not finished, one claim more,
    // by the claim `token` (left out when empty, or when the table has no
    // column for it).
    std::optional<Query> claimedEntry(const JournalTarget& target, const std::vector<std::string>& ids,
                                      const std::string& token = {}) const;
    // Whether claimedEntry stores a token now.
    bool storesTokens() const;
    // Row `id` finished with `result`; `cause` is the failure's error, when
    // there is one (stored masked and cut to kJournalErrorLimit).
    std::optional<Query> finishedEntry(const JournalTarget& target, const std::string& id, std::int64_t result,
                                       const Error* cause) const;
    // Row `id` went back to waiting: no longer claimed.
    std::optional<Query> releasedEntry(const JournalTarget& target, const std::string& id) const;

    // Writes `entry` as a statement of its own.
    void write(const std::shared_ptr<PGPool>& pool, const std::optional<Query>& entry) noexcept;
    // Reports the answer of an entry sent along with another statement.
    void answered(const Result<QueryResult>& answer) noexcept;

    // The error text stored for `cause`: masked, cut to the limit.
    std::string errorText(const Error& cause) const;

private:
    bool tableAbsent() const;

    const log::Logger logger_;
    const std::chrono::milliseconds statementTimeout_;
    std::atomic<bool> missingReported_{false};
    // Until when entries are left out (steady clock ticks) after the table
    // was found missing.
    std::atomic<std::int64_t> absentUntil_{0};
    // The same for the claim_token column.
    std::atomic<bool> tokenMissingReported_{false};
    std::atomic<std::int64_t> tokenAbsentUntil_{0};
};

}  // namespace tavrin::db
