#pragma once

// The row journal: what became of each claimed row of a work table, kept in
// the side table row_journal of the work tables' schema (db/middleware.sql),
// for the operators' view. The work tables stay the truth about a row
// (if_flag, result); the journal adds when and why: the time of the last
// claim, the time and outcome of the last finish, the error text of the last
// failure, and how often the row was claimed.
//
// Every write is best-effort: one statement, after the row's own statement
// went through, on the same pool, under a short time limit, never retried and
// never owed. A journal write that fails changes nothing about the row; it is
// logged at warn level, and a missing journal table (a database whose schema
// predates it) only once for the life of the journal.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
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

// Where a work table's rows are journaled: the schema that holds row_journal
// and the table's name (stored in lower case, e.g. "examorder").
struct JournalTarget {
    std::string schema;
    std::string table;
};

class RowJournal {
public:
    // `logger` reports failed writes, and masks the error texts stored, as
    // its lines mask them.
    explicit RowJournal(log::Logger logger,
                        std::chrono::milliseconds statementTimeout = std::chrono::milliseconds(1'000));

    // The rows `ids` were claimed: claimed now, not finished, one claim more.
    void claimed(const std::shared_ptr<PgPool>& pool, const JournalTarget& target,
                 const std::vector<std::string>& ids);
    // Row `id` finished with `result`; `cause` is the failure's error, when
    // there is one (stored masked and cut to kJournalErrorLimit).
    void finished(const std::shared_ptr<PgPool>& pool, const JournalTarget& target, const std::string& id,
                  std::int64_t result, const Error* cause);
    // Row `id` went back to waiting: no longer claimed.
    void released(const std::shared_ptr<PgPool>& pool, const JournalTarget& target, const std::string& id);

    // The error text stored for `cause`: masked, cut to the limit.
    std::string errorText(const Error& cause) const;

private:
    void write(const std::shared_ptr<PgPool>& pool, const std::string& sql, const Params& params) noexcept;

    const log::Logger logger_;
    const std::chrono::milliseconds statementTimeout_;
    std::atomic<bool> missingReported_{false};
};

}  // namespace tavrin::db
