#include "common/db/row_journal.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <utility>

#include "common/text/secrets.hpp"
#include "common/text/unicode.hpp"

namespace tavrin::db {

namespace {

// undefined_table: the schema predates the journal.
bool missingTable(const Error& err) { return err.message().find("(SQLSTATE 42P01)") != std::string::npos; }

std::string idArray(const std::vector<std::string>& ids) {
    std::string out = "{";
    for (const std::string& id : ids) {
        if (out.size() > 1) out += ',';
        out += id;
    }
    out += '}';
    return out;
}

}  // namespace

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
        pos += rune.size;
        if (rune.value == 0) continue;
        if (out.size() + piece.size() > limit) break;
        out += piece;
    }
    return out;
}

RowJournal::RowJournal(log::Logger logger, std::chrono::milliseconds statementTimeout)
    : logger_(std::move(logger)), statementTimeout_(statementTimeout) {}

std::string RowJournal::errorText(const Error& cause) const {
    return cutUTF8(logger_.mask(text::maskURLCredentials(cause.message())), kJournalErrorLimit);
}

void RowJournal::claimed(const std::shared_ptr<PgPool>& pool, const JournalTarget& target,
                         const std::vector<std::string>& ids) {
    if (ids.empty() || target.schema.empty()) return;
    write(pool,
          fmt::format("INSERT INTO {}.row_journal AS j (work_table, row_id, claimed_at, claims) "
                      "SELECT $1, unnest($2::bigint[]), now(), 1 "
                      "ON CONFLICT (work_table, row_id) DO UPDATE SET claimed_at = now(), finished_at = NULL, "
                      "result = NULL, error = NULL, claims = j.claims + 1",
                      target.schema),
          {target.table, idArray(ids)});
}

void RowJournal::finished(const std::shared_ptr<PgPool>& pool, const JournalTarget& target, const std::string& id,
                          std::int64_t result, const Error* cause) {
    if (target.schema.empty()) return;
    std::optional<std::string> error;
    if (cause != nullptr) error = errorText(*cause);
    write(pool,
          fmt::format("INSERT INTO {}.row_journal AS j (work_table, row_id, finished_at, result, error) "
                      "VALUES ($1, $2, now(), $3, $4) "
                      "ON CONFLICT (work_table, row_id) DO UPDATE SET finished_at = now(), result = $3, error = $4",
                      target.schema),
          {target.table, id, std::to_string(result), std::move(error)});
}

void RowJournal::released(const std::shared_ptr<PgPool>& pool, const JournalTarget& target, const std::string& id) {
    if (target.schema.empty()) return;
    write(pool,
          fmt::format("UPDATE {}.row_journal SET claimed_at = NULL WHERE work_table = $1 AND row_id = $2",
                      target.schema),
          {target.table, id});
}

void RowJournal::write(const std::shared_ptr<PgPool>& pool, const std::string& sql, const Params& params) noexcept {
    try {
        if (!pool) return;  // the row's own statement went elsewhere; nothing to write on
        auto written = pool->exec(Context().withTimeout(statementTimeout_), sql, params);
        if (written) return;
        if (missingTable(written.error())) {
            if (!missingReported_.exchange(true)) {
                logger_.warn("⚠️ row journal table missing, rows are not journaled (re-run db/middleware.sql)",
                             "error", written.error());
            }
            return;
        }
        logger_.warn("⚠️ row journal not written", "error", written.error());
    } catch (...) {
        // The journal never fails the row's work.
    }
}

}  // namespace tavrin::db
