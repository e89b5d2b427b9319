#include "common/db/claim_transaction.hpp"
#include "common/log_lines.hpp"
#include "common/random_token.hpp"

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <utility>

namespace tavrin::db {

namespace {

// The server's history: its system identifier (shared by a primary and the
// standbys made from it) and its timeline (raised by every promotion). A
// transaction id means the same transaction only on a server of the same
// history. Both functions are open to every role.
constexpr std::string_view kHistory =
    "(SELECT system_identifier::text FROM pg_control_system()) || ':' || "
    "substr(pg_walfile_name(pg_current_wal_lsn()), 1, 8)";

// What the ending round trip of a claim gave.
enum class Ending { Committed, InDoubt, EntryRefused, Failed };

struct Ended {
    Ending how = Ending::Failed;
    std::optional<Error> error;
};

// BEGIN and the claim in one round trip (after a ROLLBACK of a claim made
// before, when `again`): the claim's rows.
Result<ClaimReply> begin(PGConnection& connection, const Context& ctx, const Query& claim, bool again) {
    std::vector<Query> steps;
    if (again) steps.push_back(Query{"ROLLBACK", {}});
    steps.push_back(Query{"BEGIN", {}});
    steps.push_back(claim);
    // Nothing is committed yet: any failure here leaves nothing claimed (a
    // connection left in the failed transaction is not reused by the pool).
    auto begun = connection.execPipeline(ctx, steps);
    if (!begun) return fail(begun.error());
    for (std::size_t i = 0; i + 1 < begun->size(); ++i) {
        if (!(*begun)[i]) return fail((*begun)[i].error());
    }
    if (!begun->back()) {
        if (connection.usable()) (void)connection.exec(ctx, "ROLLBACK");
        return fail(begun->back().error());
    }
    ClaimReply reply;
    reply.rows = std::move(*begun->back());
    return reply;
}

// The entry (when there is one), COMMIT and `after` in one round trip. A claim
// whose entry carries no token notes the server's history in the same round
// trip, inside its transaction: its settlement needs it.
Ended end(PGConnection& connection, const Context& ctx, const std::optional<Query>& entry,
          const std::optional<Query>& after, ClaimReply& reply) {
    std::vector<Query> ending;
    const bool noteHistory = !entry || !carriesClaimToken(*entry);
    if (noteHistory) ending.push_back(Query{fmt::format("SELECT {}", kHistory), {}});
    const std::size_t entryAt = ending.size();
    if (entry) ending.push_back(*entry);
    const std::size_t commit = ending.size();
    ending.push_back(Query{"COMMIT", {}});
    if (after) ending.push_back(*after);
    auto ended = connection.execPipeline(ctx, ending);
    // The answer to COMMIT was lost with the connection.
    if (!ended) return {Ending::InDoubt, ended.error()};
    if (noteHistory) {
        // Refused, it took the claim with it: the COMMIT's answer says so.
        if ((*ended)[0] && (*ended)[0]->rows() > 0) reply.history = std::string((*ended)[0]->text(0, 0));
    }
    if (entry) reply.journaled = (*ended)[entryAt];
    if (entry && !(*ended)[entryAt]) return {Ending::EntryRefused, (*ended)[entryAt].error()};
    if (!(*ended)[commit]) {
        // An answer cut by the time limit (or a wait for the synchronous
        // standby cut by it) leaves it open too; an answer the server refused
        // means no commit.
        const Error& err = (*ended)[commit].error();
        if (!is(err, kTimeoutTag) && !is(err, kCancelledTag)) return {Ending::Failed, err};
        return {Ending::InDoubt, err};
    }
    if (after) reply.after = std::move((*ended)[commit + 1]);
    return {Ending::Committed, std::nullopt};
}

// The rows a claim in doubt still holds: those that carry its token and are
// still claimed. The prelude waits for the claim's transaction to end (it may
// still be committing, e.g. waiting for the synchronous standby), so that the
// statement, in a snapshot of its own, sees the claim if it committed.
std::string tokenSettlement(const WorkTable& table) {
    const std::string& schema = table.journal.schema;
    return fmt::format(
        "WITH released AS ("
        "UPDATE {0}.{1} w SET if_flag = 0 FROM {0}.row_journal j "
        "WHERE j.work_table = $1 AND j.row_id = w.id AND j.claim_token = $3 AND j.claimed_at IS NOT NULL "
        "AND w.id = ANY($2::bigint[]) AND w.if_flag = 1 RETURNING w.id"
        "), journaled AS ("
        "UPDATE {0}.row_journal j SET claimed_at = NULL FROM released r WHERE j.work_table = $1 AND j.row_id = r.id"
        ") SELECT id FROM released",
        schema, table.journal.table);
}

// Without a token: only on a server of the claim's history, only when the
// claim's transaction committed, and never a row with a result. The
// history is compared before the transaction id is asked about (an id from
// another history may lie in this server's future, which is an error).
std::string transactionSettlement(const WorkTable& table) {
    return fmt::format(
        "WITH here AS (SELECT {2} AS history), released AS ("
        "UPDATE {0}.{1} w SET if_flag = 0 FROM here "
        "WHERE w.id = ANY($1::bigint[]) AND w.if_flag = 1 "
        "AND w.result IS DISTINCT FROM {3} AND w.result IS DISTINCT FROM {4} "
        "AND CASE WHEN here.history = $3 THEN txid_status($2::bigint) = 'committed' ELSE false END "
        "RETURNING w.id"
        ") SELECT here.history, released.id FROM here LEFT JOIN released ON true",
        table.journal.schema, table.journal.table, kHistory, resultCode(RowResult::Delivered),
        resultCode(RowResult::Failed));
}

std::string joined(const std::vector<std::string>& ids) {
    std::string out;
    for (const std::string& id : ids) out += (out.empty() ? "" : ", ") + id;
    return out;
}

}  // namespace

std::string ClaimReply::transactionID() const {
    if (rows.rows() == 0 || rows.columns() == 0) return {};
    return std::string(rows.text(0, rows.columns() - 1));
}

std::string newClaimToken() { return randomHex(16); }

Result<ClaimReply> claimInTransaction(PGPool& pool, const Query& claim, const std::optional<Query>& after,
                                      const ClaimJournalEntry& journalEntry, std::chrono::milliseconds timeout) {
    const auto limited = [&] { return timeout.count() > 0 ? Context().withTimeout(timeout) : Context(); };
    auto lease = pool.acquire(limited());
    if (!lease) return fail(lease.error());
    PGConnection& connection = **lease;

    auto reply = begin(connection, limited(), claim, false);
    if (!reply) return fail(reply.error());
    if (reply->rows.rows() == 0) {
        (void)connection.exec(limited(), "COMMIT");
        return reply;
    }

    const std::string token = newClaimToken();
    const std::optional<Query> entry = journalEntry ? journalEntry(reply->rows, token) : std::nullopt;
    Ended ended = end(connection, limited(), entry, after, *reply);
    // The entry names the token when the journal stores tokens; otherwise
    // the claim is settled by its transaction id.
    if (entry && carriesClaimToken(*entry)) reply->token = token;
    if (ended.how == Ending::EntryRefused) {
        // The refused entry took the claim with it: the claim again, alone.
        std::optional<Result<QueryResult>> refused = std::move(reply->journaled);
        auto again = begin(connection, limited(), claim, true);
        if (!again) return fail(again.error());
        reply = std::move(again);
        reply->journaled = std::move(refused);
        if (reply->rows.rows() == 0) {
            (void)connection.exec(limited(), "COMMIT");
            return reply;
        }
        ended = end(connection, limited(), std::nullopt, after, *reply);
    }
    switch (ended.how) {
        case Ending::Committed: return reply;
        case Ending::InDoubt: reply->commitInDoubt = std::move(ended.error); return reply;
        default: return fail(std::move(*ended.error));
    }
}

Statement claimSettlement(const WorkTable& table, const std::vector<std::string>& ids, const ClaimReply& reply) {
    const std::string what = ids.size() == 1
                                 ? fmt::format("{} {}: settle a claim in doubt", table.name, ids.front())
                                 : fmt::format("{} {}: settle a batch claim in doubt", table.name, joined(ids));
    // Waits for the claim's transaction to end, whatever it did.
    std::vector<Query> prelude{Query{fmt::format("SELECT 1 FROM {}.{} WHERE id = ANY($1::bigint[]) FOR UPDATE",
                                                 table.journal.schema, table.journal.table),
                                     {idArray(ids)}}};
    if (!reply.token.empty()) {
        return Statement{
            tokenSettlement(table), {table.journal.table, idArray(ids), reply.token}, what, std::move(prelude)};
    }
    return Statement{
        transactionSettlement(table), {idArray(ids), reply.transactionID(), reply.history}, what, std::move(prelude)};
}

std::vector<std::string> settleClaimInDoubt(WriteBack& writeBack, const std::shared_ptr<PGPool>& pool,
                                            const WorkTable& table, const std::vector<std::string>& ids,
                                            const ClaimReply& reply, const log::Logger& logger) {
    std::vector<std::string> released;
    if (ids.empty()) return released;
    Statement settlement = claimSettlement(table, ids, reply);
    auto settled = writeBack.run(pool, settlement);
    if (!settled) {
        writeBack.owe(std::move(settlement));
        if (ids.size() == 1) {
            logger.error(logline::kClaimInDoubtUnsettled, "table", table.name, "id", ids.front(), "error",
                         settled.error());
        } else {
            logger.error(logline::kBatchClaimInDoubtUnsettled, "table", table.name, "ids", joined(ids), "error",
                         settled.error());
        }
        return released;
    }
    const int idColumn = reply.token.empty() ? 1 : 0;
    for (int row = 0; row < settled->rows(); ++row) {
        if (!settled->isNull(row, idColumn)) released.emplace_back(settled->text(row, idColumn));
    }
    for (const std::string& id : released) {
        writeBack.countRelease();
        // Never handed to a worker: the claim that took it was in doubt.
        logger.info(logline::kClaimedRowReleased, "table", table.name, "id", id, "claim", "in doubt");
    }
    if (reply.token.empty() && settled->rows() > 0 && settled->value(0, 0) != reply.history) {
        logger.error(logline::kClaimInDoubtHistoryChanged, "table", table.name, "ids", joined(ids), "claimed_on",
                     reply.history, "now_on", settled->value(0, 0));
    }
    return released;
}

}  // namespace tavrin::db
