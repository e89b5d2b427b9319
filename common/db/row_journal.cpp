/*
 * Records in a schema's row_journal table when work rows are claimed, finished or released. The
 * entry builders return a statement, or nothing when there is nothing to write, and write() runs
 * one on a pool and hands the answer to answered(). When that answer says the table or the token
 * column is missing, answered() sets a time until which the builders leave out the entry or just
 * the token; after it they try again. Failures are logged and not passed on to the caller.
 */
#include "common/db/row_journal.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <utility>

#include "common/log_lines.hpp"
#include "common/text/secrets.hpp"
#include "common/text/unicode.hpp"

namespace tavrin::db {

namespace {

// undefined_table: the schema predates the journal.
bool missingTable(const Error& err) { return is(err, kUndefinedTableTag); }
// undefined_column: the table predates the claim token (the other entries
// name only columns the table always had).
bool missingColumn(const Error& err) { return is(err, kUndefinedColumnTag); }

// A steady clock point as a bare count, so that it fits an atomic integer and compares directly
// with ticksNow(). Changes to the system time do not move it.
std::int64_t ticksFromNow(std::chrono::steady_clock::duration d) {
    return (std::chrono::steady_clock::now() + d).time_since_epoch().count();
}
std::int64_t ticksNow() { return std::chrono::steady_clock::now().time_since_epoch().count(); }

// How long entries are left out after the journal table was found missing.
constexpr std::chrono::seconds kAbsentTableRecheck{60};

}  // namespace

// Looks for the column's name in the SQL, so it tells the two forms built by claimedEntry apart:
// just the one that stores a token names the column.
bool carriesClaimToken(const Query& entry) { return entry.sql.find("claim_token") != std::string::npos; }

// Ids go in unquoted, so they must be plain numbers, as the bigint[] cast expects: 7 and 12 give
// {7,12}, no ids give {}.
std::string idArray(const std::vector<std::string>& ids) {
    std::string out = "{";
    for (const std::string& id : ids) {
        if (out.size() > 1) out += ',';
        out += id;
    }
    out += '}';
    return out;
}

// The limit counts bytes of output, and a character that would cross it is dropped whole: "añb"
// with limit 2 gives "a", since ñ needs two bytes.
std::string cutUTF8(std::string_view text, std::size_t limit) {
    constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(std::min(text.size(), limit));
    for (std::size_t pos = 0; pos < text.size();) {
        const text::Rune rune = text::decodeRune(text, pos);
        // Invalid bytes become U+FFFD (the database refuses them in text) and
        // NUL is left out (a statement parameter ends at it).
        const std::string_view piece =
            rune.value == text::kInvalidRune && rune.size == 1 ? kReplacement : text.substr(pos, rune.size);
        // Advances before the NUL check, or the continue would read the same NUL forever.
        pos += rune.size;
        if (rune.value == 0) continue;
        if (out.size() + piece.size() > limit) break;
        out += piece;
    }
    return out;
}

RowJournal::RowJournal(log::Logger logger, std::chrono::milliseconds statementTimeout)
    : logger_(std::move(logger)), statementTimeout_(statementTimeout) {}

// Masks before cutting: a secret cut in half might no longer be recognised by the masking.
std::string RowJournal::errorText(const Error& cause) const {
    return cutUTF8(logger_.mask(text::maskURLCredentials(cause.message())), kJournalErrorLimit);
}

// Relaxed order is enough, as the time stands alone and no other data is published with it. The
// pause ends by itself once the clock passes it.
bool RowJournal::tableAbsent() const { return ticksNow() < absentUntil_.load(std::memory_order_relaxed); }

bool RowJournal::storesTokens() const {
    return !tableAbsent() && ticksNow() >= tokenAbsentUntil_.load(std::memory_order_relaxed);
}

std::optional<Query> RowJournal::claimedEntry(const JournalTarget& target, const std::vector<std::string>& ids,
                                              const std::string& token) const {
    // An empty schema means this target has no journal to write to.
    if (ids.empty() || target.schema.empty() || tableAbsent()) return std::nullopt;
    // Without a usable token the claim is still recorded, by a statement that does not name
    // claim_token and so also works on a table lacking that column.
    if (token.empty() || !storesTokens()) {
        return Query{fmt::format("INSERT INTO {}.row_journal AS j (work_table, row_id, claimed_at, claims) "
                                 "SELECT $1, unnest($2::bigint[]), now(), 1 "
                                 "ON CONFLICT (work_table, row_id) DO UPDATE SET claimed_at = now(), "
                                 "finished_at = NULL, result = NULL, error = NULL, claims = j.claims + 1",
                                 target.schema),
                     {target.table, idArray(ids)}};
    }
    // One row per id. A repeated claim clears the previous outcome and counts up from the stored
    // value: claims 2 becomes 3. The ids must be distinct, since PostgreSQL refuses to update the
    // same row twice in one ON CONFLICT statement. The schema is formatted in because a parameter
    // cannot stand for an identifier.
    return Query{fmt::format("INSERT INTO {}.row_journal AS j (work_table, row_id, claimed_at, claims, claim_token) "
                             "SELECT $1, unnest($2::bigint[]), now(), 1, $3 "
                             "ON CONFLICT (work_table, row_id) DO UPDATE SET claimed_at = now(), finished_at = NULL, "
                             "result = NULL, error = NULL, claims = j.claims + 1, claim_token = $3",
                             target.schema),
                 {target.table, idArray(ids), token}};
}

std::optional<Query> RowJournal::finishedEntry(const JournalTarget& target, const std::string& id, std::int64_t result,
                                               const Error* cause) const {
    if (target.schema.empty() || tableAbsent()) return std::nullopt;
    std::optional<std::string> error;
    if (cause != nullptr) error = errorText(*cause);
    // An upsert, so the outcome is kept even if the claim's own entry was never written. A null
    // cause stores NULL, which wipes the error of an earlier attempt.
    return Query{fmt::format("INSERT INTO {}.row_journal AS j (work_table, row_id, finished_at, result, error) "
                             "VALUES ($1, $2, now(), $3, $4) "
                             "ON CONFLICT (work_table, row_id) DO UPDATE SET finished_at = now(), result = $3, "
                             "error = $4",
                             target.schema),
                 {target.table, id, std::to_string(result), std::move(error)}};
}

std::optional<Query> RowJournal::releasedEntry(const JournalTarget& target, const std::string& id) const {
    if (target.schema.empty() || tableAbsent()) return std::nullopt;
    // Only an existing entry changes; its claims count stays, and a row without an entry gets
    // none.
    return Query{
        fmt::format("UPDATE {}.row_journal SET claimed_at = NULL WHERE work_table = $1 AND row_id = $2", target.schema),
        {target.table, id}};
}

void RowJournal::write(const std::shared_ptr<PGPool>& pool, const std::optional<Query>& entry) noexcept {
    try {
        // No pool: the row's own statement went elsewhere; nothing to write on.
        if (!entry || !pool) return;
        // Runs under a fresh context with the journal's own timeout, so it does not depend on the
        // context of the row's work.
        answered(pool->exec(Context().withTimeout(statementTimeout_), entry->sql, entry->params));
    } catch (...) {
        // The journal never fails the row's work.
    }
}

void RowJournal::answered(const Result<QueryResult>& answer) noexcept {
    try {
        if (answer) return;
        // Pauses just the token: later claims use the form without it, while finished and released
        // entries go on as before. The refused entry is not sent again here.
        if (missingColumn(answer.error())) {
            tokenAbsentUntil_.store(ticksFromNow(kAbsentTableRecheck), std::memory_order_relaxed);
            // exchange returns the old value, so of several threads meeting the missing column at
            // once one logs it.
            if (!tokenMissingReported_.exchange(true)) {
                logger_.warn(logline::kRowJournalTokenColumnMissing, "error", answer.error());
            }
            return;
        }
        if (missingTable(answer.error())) {
            // Pauses all three kinds of entry, sparing the server statements that would fail.
            absentUntil_.store(ticksFromNow(kAbsentTableRecheck), std::memory_order_relaxed);
            if (!missingReported_.exchange(true)) {
                logger_.warn(logline::kRowJournalTableMissing, "error", answer.error());
            }
            return;
        }
        logger_.warn(logline::kRowJournalNotWritten, "error", answer.error());
    } catch (...) {
        // The journal never fails the row's work.
    }
}

}  // namespace tavrin::db
